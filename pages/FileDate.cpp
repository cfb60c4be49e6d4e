/*
 * Works out a file's date by a round trip through calendar form, where the milliseconds can be
 * dropped, then caps it at the current time.
 */
#include "pages/FileDate.h"

#include "platform/SysTime.h"

namespace Pages {

bool DateOfFile(const FILETIME& lastWrite, const SYSTEMTIME& now, FILETIME& date, SYSTEMTIME& calendar) {
    SYSTEMTIME cut{};
    if (!FileTimeToSystemTime(&lastWrite, &cut)) return false;
    // A write at 10:00:05.700 counts as 10:00:05.000, matching dates that carry whole seconds
    // only.
    cut.wMilliseconds = 0;
    FILETIME cutTime{};
    if (!SystemTimeToFileTime(&cut, &cutTime)) return false;

    FILETIME nowTime{};
    if (SystemTimeToFileTime(&now, &nowTime) && CompareFileTime(&cutTime, &nowTime) == 1) {
        date = nowTime;
        calendar = now;
        return true;
    }
    date = cutTime;
    calendar = cut;
    return true;
}

}  // namespace Pages
