/*
 * Pins down the text, the returned sizes and the refusals of the date and time formatting calls.
 * Two helpers turn a call's result into a string, or into "(failed)" when it returns 0, so text
 * can be compared directly with what one sample moment should give. Tests of sizes and refusals
 * call the functions themselves, because they need the raw return value.
 */
#include <gtest/gtest.h>

#include <langinfo.h>
#include <clocale>
#include <ctime>
#include <string>

#include "platform/SysTime.h"

namespace {

// The weekday comes third, before the day: 0 is Sunday, which 6 November 1994 was.
const SYSTEMTIME kSample = {1994, 11, 0, 6, 8, 49, 37, 250};

std::string Date(LCID locale, DWORD flags, const SYSTEMTIME* time) {
    char buffer[128] = {};
    int written = GetDateFormatA(locale, flags, time, nullptr, buffer, sizeof buffer);
    // The returned count includes the terminator: "11/06/94" reports 9, and 8 characters are kept.
    return written > 0 ? std::string(buffer, static_cast<std::size_t>(written - 1)) : "(failed)";
}
std::string Time(LCID locale, DWORD flags, const SYSTEMTIME* time) {
    char buffer[128] = {};
    int written = GetTimeFormatA(locale, flags, time, nullptr, buffer, sizeof buffer);
    return written > 0 ? std::string(buffer, static_cast<std::size_t>(written - 1)) : "(failed)";
}

}  // namespace

TEST(SysTimeFormat, InvariantLocaleUsesTheCFormats) {
    EXPECT_EQ(Date(LOCALE_INVARIANT, 0, &kSample), "11/06/94");
    EXPECT_EQ(Time(LOCALE_INVARIANT, 0, &kSample), "08:49:37");
}

TEST(SysTimeFormat, SystemLocaleUsesTheEnvironmentsShortDateAndTimeFormats) {
    // The same texts the C library writes for the environment's LC_TIME.
    std::string previous = std::setlocale(LC_TIME, nullptr);
    // The old name was copied into a string because this call may overwrite the storage setlocale
    // returned.
    std::setlocale(LC_TIME, "");
    tm parts{};
    // tm counts years from 1900 and months from 0, so November 1994 is 94 and 10.
    parts.tm_year = 94;
    parts.tm_mon = 10;
    parts.tm_mday = 6;
    parts.tm_hour = 8;
    parts.tm_min = 49;
    parts.tm_sec = 37;
    char date[128] = {}, time[128] = {};
    std::strftime(date, sizeof date, nl_langinfo(D_FMT), &parts);
    std::strftime(time, sizeof time, nl_langinfo(T_FMT), &parts);
    // Restored before the calls under test, so they run in the locale the test started with and
    // not in the one set above.
    std::setlocale(LC_TIME, previous.c_str());

    for (LCID locale : {LOCALE_SYSTEM_DEFAULT, LOCALE_USER_DEFAULT}) {
        EXPECT_EQ(Date(locale, LOCALE_NOUSEROVERRIDE, &kSample), date);
        EXPECT_EQ(Date(locale, DATE_SHORTDATE, &kSample), date);
        EXPECT_EQ(Time(locale, LOCALE_NOUSEROVERRIDE, &kSample), time);
    }
}

TEST(SysTimeFormat, SizesAreCountedWithTheTerminator) {
    EXPECT_EQ(GetDateFormatA(LOCALE_INVARIANT, 0, &kSample, nullptr, nullptr, 0), 9);
    char exact[9] = {};
    EXPECT_EQ(GetDateFormatA(LOCALE_INVARIANT, 0, &kSample, nullptr, exact, 9), 9);
    EXPECT_STREQ(exact, "11/06/94");
    // "08:49:37" needs 9 bytes with its terminator, so 8 is one too few.
    char shortBuffer[8] = {};
    SetLastError(0);
    EXPECT_EQ(GetTimeFormatA(LOCALE_INVARIANT, 0, &kSample, nullptr, shortBuffer, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(SysTimeFormat, RefusesWhatItCannotWrite) {
    SYSTEMTIME badDate = kSample;
    badDate.wDay = 31;
    badDate.wMonth = 2;
    SYSTEMTIME badTime = kSample;
    badTime.wHour = 24;
    char buffer[128] = {};
    struct Case {
        const char* what;
        int result;
    };
    // The calls run while the table is being built; the loop below compares stored results. The
    // buffer has 128 bytes in each row, so a 0 does not come from lack of space.
    const Case cases[] = {
        {"31 February", GetDateFormatA(LOCALE_SYSTEM_DEFAULT, 0, &badDate, nullptr, buffer, 128)},
        {"hour 24", GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &badTime, nullptr, buffer, 128)},
        {"picture format", GetDateFormatA(LOCALE_SYSTEM_DEFAULT, 0, &kSample, "dd/MM/yyyy", buffer, 128)},
        {"other locale", GetDateFormatA(0x0409, 0, &kSample, nullptr, buffer, 128)},
        {"other flag", GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0x2, &kSample, nullptr, buffer, 128)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
    // Only the half that is written is checked.
    EXPECT_EQ(Time(LOCALE_INVARIANT, 0, &badDate), "08:49:37");
    EXPECT_EQ(Date(LOCALE_INVARIANT, 0, &badTime), "11/06/94");
}

TEST(SysTimeFormat, NoTimeMeansNow) {
    // The text depends on the clock, so success is all that can be compared.
    EXPECT_NE(Date(LOCALE_SYSTEM_DEFAULT, 0, nullptr), "(failed)");
    EXPECT_NE(Time(LOCALE_SYSTEM_DEFAULT, 0, nullptr), "(failed)");
}
