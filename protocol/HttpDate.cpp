/*
 * Converts calendar-time records to HTTP date text and back. When parsing, the fourth character
 * tells the three accepted forms apart and so selects the field order and the separators. One
 * cutter then hands out seven fields in turn, and each is converted and stored according to its
 * place in that order. Name lookups can fail while number reading cannot, so the result is false
 * only for text that is too short, runs out of fields or holds an unknown name.
 */
#include "protocol/HttpDate.h"

#include <fmt/format.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string_view>

#include "protocol/AsciiText.h"

namespace Protocol {

namespace {

// Indexed directly by wDayOfWeek, so Sunday must stay first; the months below are indexed by
// wMonth - 1.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Each entry serves twice, in full and through its first three letters, and its index is the
// weekday number stored.
constexpr std::array<std::string_view, 7> kLongWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                           "thursday", "friday", "saturday"};

bool LookUpWeekday(std::string_view field, WORD& weekday) {
    for (std::size_t day = 0; day < kLongWeekdays.size(); ++day) {
        if (EqualsIgnoringAsciiCase(field, kLongWeekdays[day]) ||
            EqualsIgnoringAsciiCase(field, kLongWeekdays[day].substr(0, 3))) {
            weekday = static_cast<WORD>(day);
            return true;
        }
    }
    return false;
}

bool LookUpMonth(std::string_view field, WORD& month) {
    constexpr std::string_view kNames = "janfebmaraprmayjunjulaugsepoctnovdec";
    for (std::size_t index = 0; index < 12; ++index) {
        // Steps of three keep a match from straddling two names: "mar" is found at offset 6, index
        // 2, and stored as month 3.
        if (EqualsIgnoringAsciiCase(field, kNames.substr(index * 3, 3))) {
            month = static_cast<WORD>(index + 1);
            return true;
        }
    }
    return false;
}

// The leading decimal number with an optional sign, as the C library's atoi
// reads it (saturating instead of overflowing), kept to 16 bits.
WORD LeadingNumber(std::string_view field) {
    std::size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    std::int64_t number = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        number = number * 10 + (field[i] - '0');
        // Capping after each digit keeps the next multiplication by ten within 64 bits, however
        // long the run of digits.
        if (number > INT_MAX) number = INT_MAX;
    }
    // Only the low 16 bits survive: "-5" becomes 65531 and a capped positive number 65535. A field
    // that does not start with a number, such as "Nov", gives 0.
    return static_cast<WORD>(static_cast<std::uint32_t>(negative ? -number : number));
}

// Cuts fields the same way in every form: skip separators, take up to the
// next separator, continue after it.
class CFieldCutter {
  public:
    CFieldCutter(std::string_view text, std::string_view separators) : m_Text(text), m_Separators(separators) {}

    bool Next(std::string_view& field) {
        std::size_t start = m_Text.find_first_not_of(m_Separators, m_Position);
        if (start == std::string_view::npos) return false;
        std::size_t end = m_Text.find_first_of(m_Separators, start);
        if (end == std::string_view::npos) end = m_Text.size();
        field = m_Text.substr(start, end - start);
        // Steps over the one separator that ended the field. The rest of a run, like the space
        // after "Sun,", is skipped by the next call, so a returned field is never empty.
        m_Position = end < m_Text.size() ? end + 1 : end;
        return true;
    }

  private:
    std::string_view m_Text;
    std::string_view m_Separators;
    std::size_t m_Position = 0;
};

enum class CField { Weekday, Day, Month, Year, Hour, Minute, Second };

}  // namespace

bool FormatHttpDate(const SYSTEMTIME& time, std::string& text) {
    // Both values index the name arrays, which do no bounds check of their own.
    if (time.wDayOfWeek > 6 || time.wMonth < 1 || time.wMonth > 12) return false;
    text = fmt::format("{}, {} {} {} {:02}:{:02}:{:02} GMT", kWeekdays[time.wDayOfWeek], time.wDay,
                       kMonths[time.wMonth - 1], time.wYear, time.wHour, time.wMinute, time.wSecond);
    return true;
}

bool ParseHttpDate(const std::string& text, SYSTEMTIME& time) {
    using enum CField;
    time.wMilliseconds = 0;
    // Guarantees that text[3] below exists.
    if (text.size() < 6) return false;

    static constexpr std::array<CField, 7> kRfc1123 = {Weekday, Day, Month, Year, Hour, Minute, Second};
    static constexpr std::array<CField, 7> kAsctime = {Weekday, Month, Day, Hour, Minute, Second, Year};
    // "Sun," is RFC 1123 and "Sun " is asctime; another character there, as in "Sunday", means the
    // long weekday of RFC 850.
    const bool rfc850 = text[3] != ',' && text[3] != ' ';
    const auto& order = text[3] == ' ' ? kAsctime : kRfc1123;
    // The hyphen separates only in the RFC 850 form, where "06-Nov-94" yields 06, Nov and 94. In
    // the other forms it stays in the field, and LeadingNumber takes a leading one as a sign.
    CFieldCutter cutter(text, rfc850 ? ", :-" : ", :");

    bool namesKnown = true;
    for (CField kind : order) {
        std::string_view field;
        if (!cutter.Next(field)) return false;
        switch (kind) {
            case Weekday:
                // Weekday comes first in both orders, so this settles namesKnown before Month
                // reads it. An unknown name does not end the loop; the later numbers are still
                // stored.
                namesKnown = LookUpWeekday(field, time.wDayOfWeek);
                break;
            case Month:
                // Only looked up behind a known weekday; an unknown one has
                // already decided the result.
                if (namesKnown) namesKnown = LookUpMonth(field, time.wMonth);
                break;
            case Day:
                time.wDay = LeadingNumber(field);
                break;
            case Year:
                time.wYear = LeadingNumber(field);
                // Two-digit years pivot at 50: 49 becomes 2049 and 94 becomes 1994, while 100 and
                // above stay as read.
                if (rfc850 && time.wYear < 50) {
                    time.wYear = static_cast<WORD>(time.wYear + 2000);
                } else if (rfc850 && time.wYear < 100) {
                    time.wYear = static_cast<WORD>(time.wYear + 1900);
                }
                break;
            case Hour:
                time.wHour = LeadingNumber(field);
                break;
            case Minute:
                time.wMinute = LeadingNumber(field);
                break;
            case Second:
                time.wSecond = LeadingNumber(field);
                break;
        }
    }
    return namesKnown;
}

}  // namespace Protocol
