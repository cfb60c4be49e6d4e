/*
 * Tests ParseHttpDate and FormatHttpDate, which turn HTTP date text into SYSTEMTIME and back.
 * Parsing accepts several layouts and checks names but not number ranges, and it may leave some
 * fields written when it fails. Formatting writes a single layout and leaves its output alone on
 * failure. A final loop feeds formatted text back to the parser, so a change to the layout on one
 * side has to be matched on the other.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/HttpDate.h"

namespace {

// The weekday comes last here but third in SYSTEMTIME, after the month, so initializers cannot be
// copied from one type to the other.
struct CDate {
    WORD year, month, day, hour, minute, second, weekday;
};

void ExpectDate(const SYSTEMTIME& time, const CDate& date, const std::string& text) {
    EXPECT_EQ(time.wYear, date.year) << text;
    EXPECT_EQ(time.wMonth, date.month) << text;
    EXPECT_EQ(time.wDay, date.day) << text;
    EXPECT_EQ(time.wHour, date.hour) << text;
    EXPECT_EQ(time.wMinute, date.minute) << text;
    EXPECT_EQ(time.wSecond, date.second) << text;
    EXPECT_EQ(time.wDayOfWeek, date.weekday) << text;
    EXPECT_EQ(time.wMilliseconds, 0) << text;
}

// 6 November 1994 was a Sunday, and Sunday is weekday 0.
constexpr CDate kExample{1994, 11, 6, 8, 49, 37, 0};

}  // namespace

TEST(ParseHttpDate, ReadsTheThreeForms) {
    struct Case {
        std::string text;
        CDate date;
    };
    // In the dashed form, years up to 49 become 20xx and 50 to 99 become 19xx, while 100 is kept
    // as it is. A number without digits reads as 0, so "xx" gives day 0, and -1 wraps to 65535 in
    // the 16-bit year. Text after the seconds is not examined.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
        {"Sun Nov  6 08:49:37 1994", kExample},
        {"sun, 06 NOV 1994 08:49:37 gmt", kExample},
        {"SUNDAY, 06-nov-94 08:49:37 GMT", kExample},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", kExample},  // the long name is a whole token too
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=1234", kExample},
        {"Sun, 06 Nov 1994 08:49:37", kExample},
        {"Friday, 01-Jan-49 00:00:00 GMT", {2049, 1, 1, 0, 0, 0, 5}},
        {"Sunday, 01-Jan-50 00:00:00 GMT", {1950, 1, 1, 0, 0, 0, 0}},
        {"Sunday, 01-Jan-99 00:00:00 GMT", {1999, 1, 1, 0, 0, 0, 0}},
        {"Sunday, 01-Jan-100 00:00:00 GMT", {100, 1, 1, 0, 0, 0, 0}},
        {"Sun, 01 Jan 49 00:00:00 GMT", {49, 1, 1, 0, 0, 0, 0}},  // the year rule is RFC 850's alone
        {"Mon, 15 Jan 2024 09:05:03 GMT", {2024, 1, 15, 9, 5, 3, 1}},
        // No range checks, and the weekday need not fit the date.
        {"Sat, 31 Feb 2024 99:61:75 GMT", {2024, 2, 31, 99, 61, 75, 6}},
        {"Sun, 6x Nov 1994 08:49:37xyz GMT", kExample},  // numbers end at the first non-digit
        {"Sun, xx Nov +1994 08:49:37 GMT", {1994, 11, 0, 8, 49, 37, 0}},
        {"Sun, 06 Nov -1 08:49:37 GMT", {65535, 11, 6, 8, 49, 37, 0}},
    };
    for (const Case& c : cases) {
        SYSTEMTIME time{};
        // A value other than 0 shows that the parser clears the milliseconds itself, which
        // ExpectDate then checks.
        time.wMilliseconds = 123;
        EXPECT_TRUE(Protocol::ParseHttpDate(c.text, time)) << c.text;
        ExpectDate(time, c.date, c.text);
    }
}

TEST(ParseHttpDate, RejectsUnknownNamesAndMissingFields) {
    // Names must match as whole tokens: "Sund" and "November" fail although they begin with a
    // known name. The seconds must be present too, so "08:49:" followed by blanks is not enough.
    for (const std::string text : {
             "Sun, 06 November 1994 08:49:37 GMT",
             "Xyz, 06 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49",
             "Sun,",
             "Sun, ",
             "",
             "Sun Nov  6 08:49:37",  // asctime without its year
             "Sund, 06 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nox 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49:  ",
         }) {
        SYSTEMTIME time{};
        EXPECT_FALSE(Protocol::ParseHttpDate(text, time)) << text;
    }
}

TEST(ParseHttpDate, WritesFieldsAsTheyAreReadEvenWhenFalse) {
    SYSTEMTIME time{};
    EXPECT_FALSE(Protocol::ParseHttpDate("Xyz, 06 Nov 1994 08:49:37 GMT", time));
    // An unknown weekday stops the month lookup but not the numbers.
    EXPECT_EQ(time.wMonth, 0);
    EXPECT_EQ(time.wDay, 6);
    EXPECT_EQ(time.wYear, 1994);
    EXPECT_EQ(time.wSecond, 37);

    // Cleared so that the values left by the first text cannot satisfy the checks on the second.
    time = SYSTEMTIME{};
    EXPECT_FALSE(Protocol::ParseHttpDate("Tue, 06 Nov 1994 08:49", time));
    EXPECT_EQ(time.wDayOfWeek, 2);
    EXPECT_EQ(time.wMinute, 49);
}

TEST(FormatHttpDate, WritesTheRfc1123Form) {
    std::string text;
    // The third value is the weekday and the fourth the day. The day is written without a leading
    // zero, the time with one, and the 999 milliseconds are dropped.
    SYSTEMTIME time{1994, 11, 0, 6, 8, 49, 37, 999};
    ASSERT_TRUE(Protocol::FormatHttpDate(time, text));
    EXPECT_EQ(text, "Sun, 6 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(Protocol::FormatHttpDate(SYSTEMTIME{2024, 1, 1, 15, 9, 5, 3, 0}, text));
    EXPECT_EQ(text, "Mon, 15 Jan 2024 09:05:03 GMT");
    // Numbers are not checked or cut: second 100 is written with three digits and year 99 with
    // two.
    ASSERT_TRUE(Protocol::FormatHttpDate(SYSTEMTIME{99, 12, 6, 31, 23, 59, 100, 0}, text));
    EXPECT_EQ(text, "Sat, 31 Dec 99 23:59:100 GMT");
}

TEST(FormatHttpDate, FailsOnWeekdayOrMonthOutOfRange) {
    // The cases are weekday 7, just past Saturday at 6, and the months 0 and 13 on either side of
    // the valid range. These two fields select names, so they have no text outside it.
    for (SYSTEMTIME time : {SYSTEMTIME{2024, 1, 7, 1, 0, 0, 0, 0}, SYSTEMTIME{2024, 0, 1, 1, 0, 0, 0, 0},
                            SYSTEMTIME{2024, 13, 1, 1, 0, 0, 0, 0}}) {
        std::string text = "unchanged";
        EXPECT_FALSE(Protocol::FormatHttpDate(time, text));
        EXPECT_EQ(text, "unchanged");
    }
}

TEST(FormatHttpDate, RoundTripsThroughParseHttpDate) {
    for (WORD month = 1; month <= 12; ++month) {
        for (WORD weekday = 0; weekday <= 6; ++weekday) {
            // Runs through the 84 pairs of month and weekday, with the other fields derived from
            // them so that swapped fields would show. The weekday need not fit the date, since
            // neither function checks that. Milliseconds are 0 because the text does not carry
            // them.
            const SYSTEMTIME written{static_cast<WORD>(1990 + month),
                                     month,
                                     weekday,
                                     static_cast<WORD>(month + weekday),
                                     static_cast<WORD>(weekday * 3),
                                     static_cast<WORD>(month * 4),
                                     59,
                                     0};
            std::string text;
            ASSERT_TRUE(Protocol::FormatHttpDate(written, text));
            SYSTEMTIME read{};
            ASSERT_TRUE(Protocol::ParseHttpDate(text, read)) << text;
            ExpectDate(read,
                       {written.wYear, written.wMonth, written.wDay, written.wHour, written.wMinute, written.wSecond,
                        written.wDayOfWeek},
                       text);
        }
    }
}
