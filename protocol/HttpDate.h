// HTTP dates (Last-Modified, Expires, If-Modified-Since) over the calendar-time
// record, always UTC. No time-zone conversion, no range checks.
#pragma once

#include <string>

#include "platform/TimeTypes.h"

namespace Protocol {

// "Sun, 6 Nov 1994 08:49:37 GMT": the day without a leading zero, milliseconds
// dropped. False (text untouched) when wDayOfWeek is above 6 or wMonth outside
// 1 to 12.
bool FormatHttpDate(const SYSTEMTIME& time, std::string& text);

// Reads the RFC 1123, RFC 850 and asctime forms, names in any letter case.
// Fields are written as they are read, also when the result is false; pass a
// zero-filled record. Nothing after the seconds (or the asctime year) is read.
// Impossible dates (31 February, hour 99) pass: the caller's conversion to a
// file time rejects them.
bool ParseHttpDate(const std::string& text, SYSTEMTIME& time);

}  // namespace Protocol
