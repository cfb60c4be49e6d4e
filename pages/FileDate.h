// The instant a download is dated with.
#pragma once

#include "platform/TimeTypes.h"

namespace Pages {

// The last-write time cut to whole seconds, as file time and calendar time;
// when that lies after `now` (a clock set back, a file from the future), `now`
// itself, milliseconds kept, so that no date ever lies ahead of the server's
// clock. false when the last-write time has no calendar form.
bool DateOfFile(const FILETIME& lastWrite, const SYSTEMTIME& now, FILETIME& date, SYSTEMTIME& calendar);

}  // namespace Pages
