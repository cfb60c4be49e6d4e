/*
 * Appends the current GMT time from a per-thread cache, which is formatted again when time()
 * returns a different second. The cache needs no lock because each thread has its own text, length
 * and second.
 */
#include "platform/http/DateHeader.h"

#include <time.h>

#include <cstdio>

namespace Platform::Http {

namespace {

// -1 is not a present-day time, so a thread's first call formats the text.
thread_local time_t t_DateSecond = -1;
thread_local char t_DateText[32];
thread_local std::size_t t_DateLength = 0;

}  // namespace

void AppendDateHeader(std::string& out) {
    time_t now = ::time(nullptr);
    // Tested for inequality, so a clock set back also refreshes the text.
    if (now != t_DateSecond) {
        struct tm parts {};
        ::gmtime_r(&now, &parts);
        static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // Formatted by hand: strftime would follow the process locale.
        int length = std::snprintf(t_DateText, sizeof t_DateText, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                   kDays[parts.tm_wday], parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900,
                                   parts.tm_hour, parts.tm_min, parts.tm_sec);
        t_DateLength = length > 0 ? static_cast<std::size_t>(length) : 0;
        t_DateSecond = now;
    }
    out.append(t_DateText, t_DateLength);
}

}  // namespace Platform::Http
