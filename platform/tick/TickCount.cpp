#include <time.h>

#include <atomic>

#include "platform/TickCount.h"
#include "platform/tick/TickTestSeam.h"

namespace {

// One atomic word, so a set clock is seen whole by every thread; the largest
// value, which the real clock never reaches, means "not set".
constexpr ULONGLONG kNotFixed = ~ULONGLONG{0};
std::atomic<ULONGLONG> g_FixedTick{kNotFixed};

}  // namespace

namespace Platform {

void SetTickCountForTesting(ULONGLONG tick) {
    g_FixedTick.store(tick);
}
void ReleaseTickCountForTesting() {
    g_FixedTick.store(kNotFixed);
}

}  // namespace Platform

extern "C" ULONGLONG GetTickCount64() {
    ULONGLONG fixed = g_FixedTick.load();
    if (fixed != kNotFixed) return fixed;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock id
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}
