// The system clock, conversions between file times and calendar times (both
// UTC; no time zone is ever applied), and locale-formatted dates and times.
#pragma once

#include "platform/TimeTypes.h"
#include "platform/WinTypes.h"

using LCID = DWORD;

// Locales: the system's and the user's are both the process environment's
// LC_ALL / LC_TIME / LANG (the "C" locale when that names nothing installed);
// the invariant locale is always "C".
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000;
constexpr DWORD DATE_SHORTDATE = 0x00000001;

extern "C" {

// The current time in UTC, to the millisecond, with its weekday.
void GetSystemTime(LPSYSTEMTIME lpSystemTime);

// The calendar time of a file time, weekday included. FALSE (with
// ERROR_INVALID_PARAMETER) for a file time of 2^63 or more.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// The file time of a calendar time. wDayOfWeek is ignored. Impossible dates
// and times are refused with FALSE and ERROR_INVALID_PARAMETER: a year outside
// 1601 to 30827, a month outside 1 to 12, a day outside the month (29 February
// only in leap years), hour above 23, minute or second above 59, milliseconds
// above 999.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);

// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// The date (GetDateFormatA) or time (GetTimeFormatA) of lpDate / lpTime (the
// current local time when null), written with the locale's own short date
// format (the C library's D_FMT) or time format (T_FMT), in the locale's
// character set. Flags: 0, LOCALE_NOUSEROVERRIDE and, for dates,
// DATE_SHORTDATE. lpFormat must be null: picture formats are not offered.
// Returns the bytes written including the terminating zero; with cchDate /
// cchTime 0, the bytes needed (nothing is written). 0 is failure with the last
// error set: ERROR_INSUFFICIENT_BUFFER when the buffer is too small,
// ERROR_INVALID_PARAMETER for an impossible date (GetDateFormatA) or time of
// day (GetTimeFormatA) by the rules of SystemTimeToFileTime, other flags, a
// picture format or another locale.
int GetDateFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCSTR lpFormat, LPSTR lpDateStr, int cchDate);
int GetTimeFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCSTR lpFormat, LPSTR lpTimeStr, int cchTime);

}  // extern "C"
