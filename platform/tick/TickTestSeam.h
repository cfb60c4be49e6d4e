// Private: lets tests set the clock, so that lifetimes can be checked to the
// millisecond without waiting. Only tests include this.
#pragma once

#include "platform/WinTypes.h"

namespace Platform {

// From now on GetTickCount64 returns tick (any value but the largest), on
// every thread, until ReleaseTickCountForTesting.
void SetTickCountForTesting(ULONGLONG tick);
// Back to the monotonic clock.
void ReleaseTickCountForTesting();

// Holds the clock at a tick for one scope.
class CFixedTickCount {
  public:
    explicit CFixedTickCount(ULONGLONG tick) { SetTickCountForTesting(tick); }
    CFixedTickCount(const CFixedTickCount&) = delete;
    CFixedTickCount& operator=(const CFixedTickCount&) = delete;
    ~CFixedTickCount() { ReleaseTickCountForTesting(); }
    void Set(ULONGLONG tick) { SetTickCountForTesting(tick); }
};

}  // namespace Platform
