#include <langinfo.h>
#include <locale.h>
#include <clocale>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/SysTime.h"
#include "platform/systime/Calendar.h"

namespace {

// The environment's time locale, read once: the program never changes it, and
// newlocale objects are safe to share between threads.
locale_t SystemLocale() {
    static const locale_t s_locale = [] {
        locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
        return locale != static_cast<locale_t>(nullptr)
                   ? locale
                   : ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return s_locale;
}

locale_t InvariantLocale() {
    static const locale_t s_locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    return s_locale;
}

locale_t LocaleOf(LCID id) {
    switch (id) {
        case LOCALE_SYSTEM_DEFAULT:
        case LOCALE_USER_DEFAULT:
            return SystemLocale();
        case LOCALE_INVARIANT:
            return InvariantLocale();
        default:
            return static_cast<locale_t>(nullptr);
    }
}

SYSTEMTIME CurrentLocalTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(local.tm_year + 1900);
    time.wMonth = static_cast<WORD>(local.tm_mon + 1);
    time.wDay = static_cast<WORD>(local.tm_mday);
    time.wHour = static_cast<WORD>(local.tm_hour);
    time.wMinute = static_cast<WORD>(local.tm_min);
    time.wSecond = static_cast<WORD>(local.tm_sec);
    time.wMilliseconds = static_cast<WORD>(now.tv_nsec / 1'000'000);
    return time;
}

// The broken-down form strftime reads. Only the half that is checked is taken
// from the record; the other half is a fixed valid value, since a time format
// need not be given a sensible date and the reverse.
tm BrokenDown(const SYSTEMTIME& time, bool date) {
    tm result{};
    result.tm_mday = 1;
    result.tm_year = 70;
    if (date) {
        result.tm_year = time.wYear - 1900;
        result.tm_mon = time.wMonth - 1;
        result.tm_mday = time.wDay;
        result.tm_wday = Platform::Time::DayOfWeek(time);
        result.tm_yday = Platform::Time::DayOfYear(time);
    } else {
        result.tm_hour = time.wHour;
        result.tm_min = time.wMinute;
        result.tm_sec = time.wSecond;
    }
    return result;
}

int Format(LCID localeId, DWORD flags, DWORD allowedFlags, const SYSTEMTIME* given, LPCSTR picture, LPSTR out,
           int capacity, bool date) {
    locale_t locale = LocaleOf(localeId);
    if (locale == static_cast<locale_t>(nullptr) || (flags & ~allowedFlags) != 0 || picture != nullptr ||
        capacity < 0 || (capacity > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SYSTEMTIME time = given != nullptr ? *given : CurrentLocalTime();
    if (date ? !Platform::Time::IsValidDate(time) : !Platform::Time::IsValidTimeOfDay(time)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* format = ::nl_langinfo_l(date ? D_FMT : T_FMT, locale);
    if (format == nullptr || *format == '\0') format = date ? "%m/%d/%y" : "%H:%M:%S";
    tm parts = BrokenDown(time, date);

    // strftime reports 0 both for "did not fit" and for an empty text; locale
    // formats are never empty, so grow until it fits.
    std::string text(128, '\0');
    std::size_t length = 0;
    while ((length = ::strftime_l(text.data(), text.size(), format, &parts, locale)) == 0 && text.size() < 65536)
        text.resize(text.size() * 2);
    text.resize(length);

    auto needed = static_cast<int>(text.size() + 1);
    if (capacity == 0) return needed;
    if (needed > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return needed;
}

}  // namespace

extern "C" int GetDateFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCSTR lpFormat, LPSTR lpDateStr,
                              int cchDate) {
    return Format(Locale, dwFlags, LOCALE_NOUSEROVERRIDE | DATE_SHORTDATE, lpDate, lpFormat, lpDateStr, cchDate, true);
}

extern "C" int GetTimeFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCSTR lpFormat, LPSTR lpTimeStr,
                              int cchTime) {
    return Format(Locale, dwFlags, LOCALE_NOUSEROVERRIDE, lpTime, lpFormat, lpTimeStr, cchTime, false);
}
