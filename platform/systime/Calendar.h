// Private: the calendar arithmetic behind the SYSTEMTIME conversions.
#pragma once

#include "platform/TimeTypes.h"

namespace Platform::Time {

// A year from 1601 to 30827, a real day of that month.
bool IsValidDate(const SYSTEMTIME& time);
// Hours 0-23, minutes and seconds 0-59, milliseconds 0-999.
bool IsValidTimeOfDay(const SYSTEMTIME& time);
// 0 = Sunday, for a valid date.
WORD DayOfWeek(const SYSTEMTIME& time);
// 0 = 1 January, for a valid date.
int DayOfYear(const SYSTEMTIME& time);

}  // namespace Platform::Time
