// Private: a seam for tests that need the machine to report a chosen processor
// count (0 in particular, which a real machine does not report).
#pragma once

#include "platform/WinTypes.h"

namespace Platform {

// While an object lives, GetActiveProcessorCount reports `count`; its
// destructor brings back the count reported before. Objects nest.
class CProcessorCountOverride {
  public:
    explicit CProcessorCountOverride(DWORD count);
    ~CProcessorCountOverride();
    CProcessorCountOverride(const CProcessorCountOverride&) = delete;
    CProcessorCountOverride& operator=(const CProcessorCountOverride&) = delete;

  private:
    std::int64_t m_Previous;
};

}  // namespace Platform
