// The instant a download is dated with.
#pragma once

#include "platform/TimeTypes.h"

namespace Pages {

// The last-write time cut to whole seconds, as file time and calendar time;
// when that lies after `now` (a clock set back, a file from the future), `now`
// itself, milliseconds kept, so that no date ever lies ahead of the server's
// clock. false when the last-write time has no calendar form.
bool DateOfFile(const FILETIME& lastWrite, const SYSTEMTIME& now, FILETIME& date, SYSTEMTIME& calendar);

// True when `date` lies a whole second or more before `now`: only then can a
// date to the second stand for one content of the file (RFC 9110 8.8.2.2), as
// a file written twice within its last second would carry one date for both.
bool DateIsStrong(const FILETIME& date, const SYSTEMTIME& now);

}  // namespace Pages
