/*
 * Checks and derives calendar fields by way of std::chrono's civil dates, without looking at the
 * record's own wDayOfWeek.
 */
#include "platform/systime/Calendar.h"

#include <chrono>

namespace Platform::Time {

namespace {

std::chrono::year_month_day DateOf(const SYSTEMTIME& time) {
    return std::chrono::year_month_day{std::chrono::year{time.wYear}, std::chrono::month{time.wMonth},
                                       std::chrono::day{time.wDay}};
}

}  // namespace

bool IsValidDate(const SYSTEMTIME& time) {
    // The range test comes first, so DateOf gets a year that std::chrono::year can hold. ok() then
    // refuses days such as 30 February.
    return time.wYear >= 1601 && time.wYear <= 30827 && DateOf(time).ok();
}

bool IsValidTimeOfDay(const SYSTEMTIME& time) {
    return time.wHour <= 23 && time.wMinute <= 59 && time.wSecond <= 59 && time.wMilliseconds <= 999;
}

WORD DayOfWeek(const SYSTEMTIME& time) {
    return static_cast<WORD>(std::chrono::weekday{std::chrono::sys_days{DateOf(time)}}.c_encoding());
}

// Counts the days since 1 January of the same year: 1 March 2024 gives 31 + 29 = 60.
int DayOfYear(const SYSTEMTIME& time) {
    std::chrono::year_month_day date = DateOf(time);
    auto newYear = std::chrono::year_month_day{date.year(), std::chrono::January, std::chrono::day{1}};
    return static_cast<int>((std::chrono::sys_days{date} - std::chrono::sys_days{newYear}).count());
}

}  // namespace Platform::Time
