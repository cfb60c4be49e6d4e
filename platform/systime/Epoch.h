// Private: file times as tick counts, and the system clock's instants in them.
#pragma once

#include <ctime>

#include "platform/TimeTypes.h"

namespace Platform::Time {

constexpr ULONGLONG kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 (the file-time origin) to 1970-01-01 (the Unix epoch).
constexpr long long kUnixEpochSeconds = 11'644'473'600;
// File times at or above 2^63 are refused by every conversion.
constexpr ULONGLONG kFileTimeLimit = ULONGLONG{1} << 63;

inline ULONGLONG TicksOf(const FILETIME& time) {
    return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}
inline FILETIME FileTimeOf(ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// false when the instant lies before 1601 or beyond the file-time range.
bool FileTimeFromTimespec(const timespec& instant, FILETIME& time);

}  // namespace Platform::Time
