/*
 * Converts between the system clock, file times and calendar records, with a 64-bit count of 100
 * ns ticks since 1601 as the common form. Calendar work is left to std::chrono, whose days start
 * in 1970, so day numbers are shifted by a fixed offset in each direction. Failing conversions
 * leave the caller's output untouched, and the exported ones also set the last error.
 */
#include <chrono>
#include <ctime>

#include "platform/SysTime.h"
#include "platform/systime/Calendar.h"
#include "platform/systime/Epoch.h"

namespace {

using Platform::Time::kTicksPerSecond;
constexpr ULONGLONG kTicksPerMillisecond = 10'000;
constexpr ULONGLONG kTicksPerDay = kTicksPerSecond * 86'400;
// Days from 1601-01-01 to 1970-01-01, where std::chrono's system clock starts.
constexpr long long kUnixEpochDays = Platform::Time::kUnixEpochSeconds / 86'400;

}  // namespace

namespace Platform::Time {

bool FileTimeFromTimespec(const timespec& instant, FILETIME& time) {
    long long seconds = static_cast<long long>(instant.tv_sec);
    // Tested while still signed: a negative sum would turn into a huge unsigned number below.
    if (seconds < -kUnixEpochSeconds) return false;
    auto sinceOrigin = static_cast<ULONGLONG>(seconds + kUnixEpochSeconds);
    // Refused before the multiplication, which could otherwise wrap around and yield a small,
    // plausible tick count.
    if (sinceOrigin >= kFileTimeLimit / kTicksPerSecond) return false;
    // Anything below 100 ns is cut off: 1,999 ns adds 19 ticks.
    ULONGLONG ticks = sinceOrigin * kTicksPerSecond + static_cast<ULONGLONG>(instant.tv_nsec) / 100;
    if (ticks >= kFileTimeLimit) return false;
    time = FileTimeOf(ticks);
    return true;
}

}  // namespace Platform::Time

extern "C" BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG ticks = Platform::Time::TicksOf(*lpFileTime);
    if (ticks >= Platform::Time::kFileTimeLimit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto days = static_cast<long long>(ticks / kTicksPerDay);
    ULONGLONG rest = ticks % kTicksPerDay;
    // Tick 116,444,736,000,000,000 falls on day 134,774 since 1601, which less the offset is day
    // 0, or 1970-01-01.
    std::chrono::sys_days day{std::chrono::days{days - kUnixEpochDays}};
    std::chrono::year_month_day date{day};

    SYSTEMTIME result{};
    result.wYear = static_cast<WORD>(static_cast<int>(date.year()));
    result.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
    result.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
    result.wDayOfWeek = static_cast<WORD>(std::chrono::weekday{day}.c_encoding());
    ULONGLONG seconds = rest / kTicksPerSecond;
    result.wHour = static_cast<WORD>(seconds / 3600);
    result.wMinute = static_cast<WORD>(seconds / 60 % 60);
    result.wSecond = static_cast<WORD>(seconds % 60);
    // Rounds down to whole milliseconds: 19,999 ticks into a second give 1 ms, so converting back
    // can yield an earlier file time.
    result.wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / kTicksPerMillisecond);
    *lpSystemTime = result;
    return TRUE;
}

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    // The null tests must stay ahead of the calendar checks, which dereference the record. Its
    // wDayOfWeek is neither checked nor used.
    if (lpSystemTime == nullptr || lpFileTime == nullptr || !Platform::Time::IsValidDate(*lpSystemTime) ||
        !Platform::Time::IsValidTimeOfDay(*lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& time = *lpSystemTime;
    std::chrono::sys_days day{std::chrono::year_month_day{
        std::chrono::year{time.wYear}, std::chrono::month{time.wMonth}, std::chrono::day{time.wDay}}};
    // std::chrono counts days before 1970 as negative. With the year known to be 1601 or later the
    // sum cannot be, so the cast is sound: 1601-01-02 is -134,773 + 134,774 = 1.
    auto days = static_cast<ULONGLONG>(day.time_since_epoch().count() + kUnixEpochDays);
    ULONGLONG seconds = ULONGLONG{time.wHour} * 3600 + ULONGLONG{time.wMinute} * 60 + time.wSecond;
    ULONGLONG ticks = days * kTicksPerDay + seconds * kTicksPerSecond + time.wMilliseconds * kTicksPerMillisecond;
    *lpFileTime = Platform::Time::FileTimeOf(ticks);
    return TRUE;
}

// Compares the joined 64-bit values as unsigned numbers, without applying the limit the
// conversions enforce. Both pointers must be valid, as neither is tested.
extern "C" LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    ULONGLONG first = Platform::Time::TicksOf(*lpFileTime1);
    ULONGLONG second = Platform::Time::TicksOf(*lpFileTime2);
    return first < second ? -1 : (first > second ? 1 : 0);
}

extern "C" void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    FILETIME time{};
    // A clock set before 1601 or past 30827 is not a real state; keep the
    // caller's record well-formed by reporting the file-time origin.
    if (!Platform::Time::FileTimeFromTimespec(now, time)) time = FILETIME{0, 0};
    // The time is within range by now, so a null record is the one thing this call can still
    // refuse.
    FileTimeToSystemTime(&time, lpSystemTime);
}
