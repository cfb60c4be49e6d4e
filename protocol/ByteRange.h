// The one byte range a Range header asks of a representation whose size is
// known (the "bytes" unit of RFC 9110 section 14): first-last, first- and the
// suffix -N. Anything this server does not answer with a part, a malformed
// header or several ranges, means the whole representation, as the RFC lets a
// server ignore such a header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Protocol {

enum class ERangeAnswer {
    Whole,          // no usable range: absent, malformed, another unit, or several ranges
    Partial,        // one range, cut to the representation
    Unsatisfiable,  // well formed, but it starts at or past the end (or asks for the last 0 bytes)
};

// Both ends inclusive, as Content-Range writes them.
struct CByteRange {
    std::uint64_t m_First = 0;
    std::uint64_t m_Last = 0;

    std::uint64_t Length() const { return m_Last - m_First + 1; }
    bool operator==(const CByteRange&) const = default;
};

// Reads the Range header's value against a representation of `size` bytes;
// `range` is set only for Partial. Numbers of any length are read exactly as
// far as the answer depends on them: a last byte past the end is cut to the
// end, a first byte past it is unsatisfiable, whatever its digits. Spaces and
// tabs are allowed around the value and around each list element only. A
// zero-byte representation has no part to send: every range of it is
// unsatisfiable except a suffix, which gets the whole (empty) representation.
ERangeAnswer ResolveByteRange(std::string_view header, std::uint64_t size, CByteRange& range);

// The Content-Range value of a part: "bytes 0-499/1234".
std::string ContentRangeText(const CByteRange& range, std::uint64_t size);
// The Content-Range value of a 416 answer: "bytes */1234".
std::string UnsatisfiedRangeText(std::uint64_t size);

}  // namespace Protocol
