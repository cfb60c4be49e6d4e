// The millisecond clock that session lifetimes are measured on.
#pragma once

#include "platform/WinTypes.h"

extern "C" {

// Milliseconds on a monotonic clock (CLOCK_MONOTONIC): never goes back and,
// being 64 bits, never wraps while the program runs. Its zero point is
// unspecified (system start here), so only differences mean anything.
ULONGLONG GetTickCount64();

}  // extern "C"
