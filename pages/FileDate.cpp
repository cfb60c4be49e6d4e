/*
 * Dates a file by a round trip through calendar time, which drops the fraction of a second, and
 * judges that date's age in file-time ticks.
 */
#include "pages/FileDate.h"

#include "platform/SysTime.h"

namespace Pages {

namespace {

constexpr ULONGLONG kTicksPerSecond = 10'000'000;  // file times count 100 ns

ULONGLONG Ticks(const FILETIME& time) {
    return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

}  // namespace

bool DateOfFile(const FILETIME& lastWrite, const SYSTEMTIME& now, FILETIME& date, SYSTEMTIME& calendar) {
    SYSTEMTIME cut{};
    if (!FileTimeToSystemTime(&lastWrite, &cut)) return false;
    cut.wMilliseconds = 0;
    FILETIME cutTime{};
    if (!SystemTimeToFileTime(&cut, &cutTime)) return false;

    FILETIME nowTime{};
    // When now cannot be converted, the cut write time stands unclamped.
    if (SystemTimeToFileTime(&now, &nowTime) && CompareFileTime(&cutTime, &nowTime) == 1) {
        date = nowTime;
        calendar = now;
        return true;
    }
    date = cutTime;
    calendar = cut;
    return true;
}

bool DateIsStrong(const FILETIME& date, const SYSTEMTIME& now) {
    FILETIME nowTime{};
    if (!SystemTimeToFileTime(&now, &nowTime)) return false;
    // The first test keeps the unsigned subtraction from wrapping when date is later than now; 0.9
    // s apart gives 9,000,000 ticks, so false.
    return Ticks(date) <= Ticks(nowTime) && Ticks(nowTime) - Ticks(date) >= kTicksPerSecond;
}

}  // namespace Pages
