// Facts about the machine and the calling thread that the thread pool and the
// request traces read.
#pragma once

#include "platform/WinTypes.h"

// Counts every processor group at once (on this platform there is only one).
constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;

extern "C" {

// The number of processors this process's threads run on: those its affinity
// allows (taskset, a cgroup's cpuset), else the hardware concurrency.
// GroupNumber is 0 or ALL_PROCESSOR_GROUPS; any other group gives 0 with the
// last error ERROR_INVALID_PARAMETER. May also give 0 when the count cannot be
// determined: callers must cope with a count of 0.
DWORD GetActiveProcessorCount(WORD GroupNumber);

// The calling thread's id: nonzero, the same for every call on one thread,
// different for threads that are alive at the same time (an id may be reused
// once its thread has ended). PostThreadMessageW takes these ids.
DWORD GetCurrentThreadId();

}  // extern "C"
