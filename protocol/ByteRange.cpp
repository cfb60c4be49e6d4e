#include "protocol/ByteRange.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "protocol/AsciiText.h"

namespace Protocol {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits beyond 64 bits stand for the largest value: every size this server
// can send is smaller, so a saturated position still lies past the end.
std::uint64_t SaturatingNumber(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

// Compares two digit strings as the numbers they write, however long.
bool NumberIsLess(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// One range as written: first-pos "-" [last-pos], or "-" suffix-length.
struct CWrittenRange {
    std::string_view m_First;  // empty for a suffix
    std::string_view m_Last;   // empty for "first-"; the suffix length for a suffix
};

std::optional<CWrittenRange> ReadRange(std::string_view element) {
    std::size_t dash = element.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    CWrittenRange written{element.substr(0, dash), element.substr(dash + 1)};
    if (written.m_First.empty()) {
        if (!AllDigits(written.m_Last)) return std::nullopt;
    } else {
        if (!AllDigits(written.m_First)) return std::nullopt;
        if (!written.m_Last.empty() && !AllDigits(written.m_Last)) return std::nullopt;
        // RFC 9110 14.1.1: a last byte before the first makes the range invalid.
        if (!written.m_Last.empty() && NumberIsLess(written.m_Last, written.m_First)) return std::nullopt;
    }
    return written;
}

}  // namespace

ERangeAnswer ResolveByteRange(std::string_view header, std::uint64_t size, CByteRange& range) {
    header = TrimSpaces(header);
    std::size_t equals = header.find('=');
    if (equals == std::string_view::npos || !EqualsIgnoringAsciiCase(header.substr(0, equals), "bytes"))
        return ERangeAnswer::Whole;

    // A list: empty elements are allowed and skipped; every other element must
    // be a range, and only one may be there.
    std::optional<CWrittenRange> only;
    std::string_view rest = header.substr(equals + 1);
    bool more = true;
    while (more) {
        std::size_t comma = rest.find(',');
        more = comma != std::string_view::npos;
        std::string_view element = TrimSpaces(rest.substr(0, comma));
        if (more) rest.remove_prefix(comma + 1);
        if (element.empty()) continue;
        std::optional<CWrittenRange> written = ReadRange(element);
        if (!written || only) return ERangeAnswer::Whole;
        only = written;
    }
    if (!only) return ERangeAnswer::Whole;

    if (only->m_First.empty()) {
        std::uint64_t suffix = SaturatingNumber(only->m_Last);
        if (suffix == 0) return ERangeAnswer::Unsatisfiable;
        // The last N bytes of nothing are nothing, and Content-Range cannot
        // write an empty part: the whole, empty, representation answers it.
        if (size == 0) return ERangeAnswer::Whole;
        range = {size - std::min(suffix, size), size - 1};
        return ERangeAnswer::Partial;
    }
    std::uint64_t first = SaturatingNumber(only->m_First);
    if (first >= size) return ERangeAnswer::Unsatisfiable;
    std::uint64_t last = only->m_Last.empty() ? size - 1 : std::min(SaturatingNumber(only->m_Last), size - 1);
    range = {first, last};
    return ERangeAnswer::Partial;
}

std::string ContentRangeText(const CByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.m_First) + "-" + std::to_string(range.m_Last) + "/" + std::to_string(size);
}

std::string UnsatisfiedRangeText(std::uint64_t size) {
    return "bytes */" + std::to_string(size);
}

}  // namespace Protocol
