#include "platform/SystemInfo.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/system/ProcessorCount.h"

namespace {

// -1: no override, report the machine's count.
std::atomic<std::int64_t> g_ProcessorCountOverride{-1};

}  // namespace

extern "C" DWORD GetActiveProcessorCount(WORD GroupNumber) {
    if (GroupNumber != 0 && GroupNumber != ALL_PROCESSOR_GROUPS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::int64_t forced = g_ProcessorCountOverride.load();
    if (forced >= 0) return static_cast<DWORD>(forced);
    // Threads beyond the processors the process may use only take turns on
    // them, so a pool sized by this count would be oversized under taskset.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<DWORD>(CPU_COUNT(&allowed));
    return static_cast<DWORD>(std::thread::hardware_concurrency());
}

extern "C" DWORD GetCurrentThreadId() {
    // The kernel's thread id: unique among live threads and cheap once cached.
    static thread_local DWORD t_ThreadId = static_cast<DWORD>(::gettid());
    return t_ThreadId;
}

namespace Platform {

CProcessorCountOverride::CProcessorCountOverride(DWORD count)
    : m_Previous(g_ProcessorCountOverride.exchange(static_cast<std::int64_t>(count))) {}

CProcessorCountOverride::~CProcessorCountOverride() {
    g_ProcessorCountOverride.store(m_Previous);
}

}  // namespace Platform
