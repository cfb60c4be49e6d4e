/*
 * Checks the conversion between tick counts and calendar fields, the comparison of two file times,
 * and the system clock. A tick is 100 nanoseconds, counted from the start of 1601 and stored as
 * two 32-bit halves; small helpers split and join the halves so a test can state one number.
 * Conversions are compared with known instants and then with the C library at random seconds, both
 * ways. Where input is refused, the last error is cleared first, so a code left by an earlier call
 * cannot satisfy the check.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "platform/SysTime.h"

namespace {

FILETIME Ticks(ULONGLONG ticks) {
    // The first cast keeps the low 32 bits: 0x100000000 becomes low 0, high 1.
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
ULONGLONG Ticks(const FILETIME& time) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The weekday is the last parameter so that cases which do not need it can leave it out; the
// structure itself has it third, and the body puts it there.
SYSTEMTIME Calendar(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                    WORD milliseconds = 0, WORD weekday = 0) {
    return SYSTEMTIME{year, month, weekday, day, hour, minute, second, milliseconds};
}

// EXPECT is used rather than ASSERT, so one run reports each field that differs.
void ExpectCalendar(const SYSTEMTIME& got, const SYSTEMTIME& want) {
    EXPECT_EQ(got.wYear, want.wYear);
    EXPECT_EQ(got.wMonth, want.wMonth);
    EXPECT_EQ(got.wDay, want.wDay);
    EXPECT_EQ(got.wDayOfWeek, want.wDayOfWeek);
    EXPECT_EQ(got.wHour, want.wHour);
    EXPECT_EQ(got.wMinute, want.wMinute);
    EXPECT_EQ(got.wSecond, want.wSecond);
    EXPECT_EQ(got.wMilliseconds, want.wMilliseconds);
}

// Seconds from 1601 to 1970: 369 years with 89 leap days are 134774 days, times 86400.
constexpr long long kUnixEpochSeconds = 11644473600;

}  // namespace

TEST(SysTimeConversion, KnownInstantsBothWays) {
    struct Case {
        ULONGLONG ticks;
        SYSTEMTIME calendar;
    };
    // The last row is the largest accepted tick count cut to a whole millisecond:
    // 0x7FFFFFFFFFFFFFFF ends in 5807 in decimal, and a millisecond is 10000 ticks.
    const Case cases[] = {
        {0, Calendar(1601, 1, 1, 0, 0, 0, 0, 1)},
        {124285853772500000ull, Calendar(1994, 11, 6, 8, 49, 37, 250, 0)},
        {116444736000000000ull, Calendar(1970, 1, 1, 0, 0, 0, 0, 4)},
        {125962560000000000ull, Calendar(2000, 2, 29, 0, 0, 0, 0, 2)},
        {0x7FFFFFFFFFFFFFFFull - 5807, Calendar(30828, 9, 14, 2, 48, 5, 477, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        FILETIME time = Ticks(c.ticks);
        SYSTEMTIME calendar{};
        ASSERT_TRUE(FileTimeToSystemTime(&time, &calendar));
        ExpectCalendar(calendar, c.calendar);
        // The way back stops at the year 30827, so the last row is checked in one direction.
        if (c.calendar.wYear <= 30827) {
            SYSTEMTIME withWrongWeekday = c.calendar;
            // 6 is Saturday, which is wrong for each row that gets here.
            withWrongWeekday.wDayOfWeek = 6;  // ignored
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&withWrongWeekday, &back));
            EXPECT_EQ(Ticks(back), c.ticks);
        }
    }
    // Sub-millisecond ticks are cut, never rounded up.
    FILETIME almost = Ticks(124285853772509999ull);
    // This lies 2509999 ticks past the second, or 250.9999 milliseconds, and must read as 250.
    SYSTEMTIME calendar{};
    ASSERT_TRUE(FileTimeToSystemTime(&almost, &calendar));
    EXPECT_EQ(calendar.wMilliseconds, 250);
}

TEST(SysTimeConversion, FileTimesFrom2To63AreRefused) {
    // The smallest and the largest value with the top bit set.
    for (ULONGLONG ticks : {0x8000000000000000ull, ~0ull}) {
        FILETIME time = Ticks(ticks);
        SYSTEMTIME calendar{};
        SetLastError(0);
        EXPECT_FALSE(FileTimeToSystemTime(&time, &calendar));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(SysTimeConversion, ImpossibleDatesAndTimesAreRefused) {
    // Each row breaks one limit. 1900 has no 29 February because a century year is a leap year
    // only when 400 divides it, while 2000 is accepted below. The 1600 row is one millisecond
    // before tick 0, and the 30828 row is the first day after the last accepted year.
    const SYSTEMTIME refused[] = {
        Calendar(2023, 2, 29),
        Calendar(1900, 2, 29),
        Calendar(2024, 2, 31),
        Calendar(2024, 4, 31),
        Calendar(2024, 0, 1),
        Calendar(2024, 13, 1),
        Calendar(2024, 1, 0),
        Calendar(2024, 1, 32),
        Calendar(1600, 12, 31, 23, 59, 59, 999),
        Calendar(30828, 1, 1),
        Calendar(2024, 1, 1, 24),
        Calendar(2024, 1, 1, 0, 60),
        Calendar(2024, 1, 1, 0, 0, 60),
        Calendar(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& time : refused) {
        SCOPED_TRACE(testing::Message() << time.wYear << "-" << time.wMonth << "-" << time.wDay << " " << time.wHour
                                        << ":" << time.wMinute << ":" << time.wSecond << "." << time.wMilliseconds);
        FILETIME out{};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&time, &out));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    for (const SYSTEMTIME& time :
         {Calendar(2024, 2, 29), Calendar(2000, 2, 29), Calendar(30827, 12, 31, 23, 59, 59, 999)}) {
        FILETIME out{};
        EXPECT_TRUE(SystemTimeToFileTime(&time, &out)) << time.wYear;
    }
}

TEST(SysTimeConversion, AgreesWithTheCLibraryAcrossTheCenturies) {
    // The fixed seed draws the same instants on the next run, so a failure can be repeated.
    std::mt19937_64 random(20240115);
    // From 1601 to 9999 at random seconds.
    std::uniform_int_distribution<long long> seconds(-kUnixEpochSeconds, 253402300799);
    for (int i = 0; i < 2000; ++i) {
        long long instant = seconds(random);
        auto t = static_cast<time_t>(instant);
        tm expected{};
        ASSERT_NE(::gmtime_r(&t, &expected), nullptr);
        // Adding the offset makes the instant zero or more before it is cast to unsigned. Even the
        // year 9999 gives about 2.65e18 ticks, well below the refused range from 2^63.
        FILETIME time = Ticks(static_cast<ULONGLONG>(instant + kUnixEpochSeconds) * 10'000'000);
        SYSTEMTIME calendar{};
        ASSERT_TRUE(FileTimeToSystemTime(&time, &calendar));
        SCOPED_TRACE(instant);
        // tm's year and month offsets are undone here. The milliseconds are 0 because the instants
        // are whole seconds.
        ExpectCalendar(calendar, Calendar(static_cast<WORD>(expected.tm_year + 1900),
                                          static_cast<WORD>(expected.tm_mon + 1), static_cast<WORD>(expected.tm_mday),
                                          static_cast<WORD>(expected.tm_hour), static_cast<WORD>(expected.tm_min),
                                          static_cast<WORD>(expected.tm_sec), 0, static_cast<WORD>(expected.tm_wday)));
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&calendar, &back));
        EXPECT_EQ(Ticks(back), Ticks(time));
    }
}

TEST(SysTimeCompare, OrdersByBothHalves) {
    struct Case {
        ULONGLONG first, second;
        LONG result;
    };
    // 0x100000000 has the smaller low half but the larger high half, so a comparison of the low
    // halves alone would get the last two rows wrong.
    for (const Case& c : {Case{1, 2, -1}, Case{2, 1, 1}, Case{5, 5, 0}, Case{0x100000000ull, 0xFFFFFFFFull, 1},
                          Case{0xFFFFFFFFull, 0x100000000ull, -1}}) {
        FILETIME first = Ticks(c.first), second = Ticks(c.second);
        EXPECT_EQ(CompareFileTime(&first, &second), c.result) << c.first << " vs " << c.second;
    }
}

TEST(SysTimeClock, SystemTimeIsTheCurrentUtcTime) {
    time_t before = ::time(nullptr);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    time_t after = ::time(nullptr);
    FILETIME asFileTime{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &asFileTime));
    // Ticks become whole seconds since 1601, then move to the 1970 epoch that time() uses.
    long long seconds = static_cast<long long>(Ticks(asFileTime) / 10'000'000) - kUnixEpochSeconds;
    // time() reads the kernel's coarse clock, which may still show the last
    // second for a few milliseconds after the precise clock has moved on.
    EXPECT_GE(seconds, static_cast<long long>(before));
    EXPECT_LE(seconds, static_cast<long long>(after) + 1);
    // The weekday is filled in, consistent with the date.
    SYSTEMTIME again{};
    // The conversion to ticks ignores the weekday, so the one that comes back here is worked out
    // from the date alone.
    ASSERT_TRUE(FileTimeToSystemTime(&asFileTime, &again));
    EXPECT_EQ(now.wDayOfWeek, again.wDayOfWeek);
}
