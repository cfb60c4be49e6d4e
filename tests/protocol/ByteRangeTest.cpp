/*
 * Feeds Range header values to ResolveByteRange, together with a size in bytes, and compares the
 * answer and the range it fills in. The tables share one checker. A single usable range is
 * Partial, a well-formed one with nothing to give is Unsatisfiable, and a header that is
 * malformed, in another unit or asks for several ranges is Whole. Positions count from 0 and both
 * ends are included, so 10000 bytes end at 9999. The last test covers the texts and the length
 * made from a range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/ByteRange.h"

namespace {

using Protocol::CByteRange;
using Protocol::ERangeAnswer;

constexpr std::uint64_t kSize = 10000;

// The range stays zero where a case leaves it out; Check compares it for Partial alone.
struct CCase {
    std::string header;
    ERangeAnswer answer;
    CByteRange range{};  // for Partial
};

void Check(const CCase& c, std::uint64_t size) {
    SCOPED_TRACE("\"" + c.header + "\" of " + std::to_string(size) + " bytes");
    // A preset that no Partial case expects. If ResolveByteRange wrote to the range while
    // answering Whole or Unsatisfiable, or answered Partial without filling it in, the comparison
    // below would show it.
    CByteRange range{7, 7};
    EXPECT_EQ(Protocol::ResolveByteRange(c.header, size, range), c.answer);
    if (c.answer == ERangeAnswer::Partial)
        EXPECT_EQ(range, c.range) << range.m_First << "-" << range.m_Last;
    else
        EXPECT_EQ(range, (CByteRange{7, 7}));  // left alone
}

}  // namespace

TEST(ResolveByteRange, OneRangeInEachForm) {
    using A = ERangeAnswer;
    // A suffix counts back from the end: -500 of 10000 bytes starts at 10000 - 500 = 9500, while
    // -20000 would start below zero and starts at 0 instead.
    const CCase cases[] = {
        {"bytes=0-499", A::Partial, {0, 499}},
        {"bytes=500-999", A::Partial, {500, 999}},
        {"bytes=0-0", A::Partial, {0, 0}},
        {"bytes=9999-9999", A::Partial, {9999, 9999}},
        {"bytes=9500-", A::Partial, {9500, 9999}},
        {"bytes=0-", A::Partial, {0, 9999}},
        {"bytes=-500", A::Partial, {9500, 9999}},
        {"bytes=-1", A::Partial, {9999, 9999}},
        {"bytes=-10000", A::Partial, {0, 9999}},
        {"bytes=-20000", A::Partial, {0, 9999}},         // more than there is: all of it
        {"bytes=9000-20000", A::Partial, {9000, 9999}},  // a last byte past the end is cut
        {"bytes=0-9999", A::Partial, {0, 9999}},
        {"bytes=007-010", A::Partial, {7, 10}},
        {"Bytes=1-2", A::Partial, {1, 2}},  // the unit is a token: any letter case
        {"BYTES=1-2", A::Partial, {1, 2}},
        {"bytes=5-5", A::Partial, {5, 5}},
    };
    for (const CCase& c : cases) Check(c, kSize);
}

TEST(ResolveByteRange, SpacesOnlyAroundTheValueAndItsElements) {
    using A = ERangeAnswer;
    // Blanks may stand before the unit, after the equals sign and around a list element. Between
    // the unit and the equals sign, or inside a range, they make the header malformed.
    const CCase cases[] = {
        {"  bytes=1-2\t", A::Partial, {1, 2}},
        {"bytes= 1-2 ", A::Partial, {1, 2}},
        {"bytes=\t-3", A::Partial, {9997, 9999}},
        {"bytes=, 1-2 ,", A::Partial, {1, 2}},  // empty list elements are no ranges
        {"bytes=,,,4-", A::Partial, {4, 9999}},
        {"bytes =1-2", A::Whole},
        {"bytes= 1 -2", A::Whole},
        {"bytes=1- 2", A::Whole},
        {"bytes=- 2", A::Whole},
    };
    for (const CCase& c : cases) Check(c, kSize);
}

TEST(ResolveByteRange, PastTheEndIsUnsatisfiable) {
    using A = ERangeAnswer;
    // The last byte is 9999, so a range that starts at 10000 already has nothing in it. A suffix
    // of zero bytes is well formed but selects nothing, hence Unsatisfiable and not Whole.
    const CCase cases[] = {
        {"bytes=10000-", A::Unsatisfiable},
        {"bytes=10000-10005", A::Unsatisfiable},
        {"bytes=20000-30000", A::Unsatisfiable},
        {"bytes=-0", A::Unsatisfiable},
        {"bytes=-000", A::Unsatisfiable},
        {"bytes=18446744073709551615-", A::Unsatisfiable},
        {"bytes=18446744073709551616-", A::Unsatisfiable},  // one past 64 bits
        {"bytes=99999999999999999999999999999999-", A::Unsatisfiable},
        {"bytes=99999999999999999999999999999999-999999999999999999999999999999999", A::Unsatisfiable},
    };
    for (const CCase& c : cases) Check(c, kSize);
}

TEST(ResolveByteRange, HugeNumbersNeverWrapAround) {
    using A = ERangeAnswer;
    // 18446744073709551615 is the largest 64-bit value. Uncut, the length of the first case, last
    // - first + 1, would wrap to 0; cut to 9999 it is 10000. Leading zeros add no value: 5-3 stays
    // invalid and 3-5 stays valid however many are written.
    const CCase cases[] = {
        // The MS15-034 forms: the last byte is cut to the end, never overflows a length.
        {"bytes=0-18446744073709551615", A::Partial, {0, 9999}},
        {"bytes=0-18446744073709551616", A::Partial, {0, 9999}},
        {"bytes=18-99999999999999999999999999999999", A::Partial, {18, 9999}},
        {"bytes=-18446744073709551615", A::Partial, {0, 9999}},
        {"bytes=-99999999999999999999999999999999", A::Partial, {0, 9999}},
        // 2^64 + 1 wraps to 1 if read carelessly, and then would be a satisfiable range.
        {"bytes=18446744073709551617-", A::Unsatisfiable},
        // Compared as written, not as saturated: both past 64 bits and still last < first.
        {"bytes=99999999999999999999-99999999999999999998", A::Whole},
        {"bytes=000000000000000000000000000005-3", A::Whole},
        {"bytes=3-000000000000000000000000000005", A::Partial, {3, 5}},
    };
    for (const CCase& c : cases) Check(c, kSize);
}

TEST(ResolveByteRange, MalformedOtherUnitsAndSeveralRangesMeanTheWhole) {
    using A = ERangeAnswer;
    // Two ranges mean Whole even when just one of them could be served, as in 0-1, 20000-. The
    // last case passes its length, 9 characters and the NUL, because a string built from the bare
    // literal would end before the NUL and be the valid bytes=0-1.
    const CCase cases[] = {
        {"", A::Whole},
        {"bytes=5-3", A::Whole},  // last before first: invalid, so ignored
        {"bytes=", A::Whole},
        {"bytes=,", A::Whole},
        {"bytes=-", A::Whole},
        {"bytes=--5", A::Whole},
        {"bytes=5--", A::Whole},
        {"bytes=1-2-3", A::Whole},
        {"bytes=+1-2", A::Whole},
        {"bytes=1-+2", A::Whole},
        {"bytes=0x10-", A::Whole},
        {"bytes=a-b", A::Whole},
        {"bytes=1", A::Whole},
        {"bytes", A::Whole},
        {"=0-1", A::Whole},
        {"bites=0-1", A::Whole},
        {"items=0-1", A::Whole},
        {"bytes:0-1", A::Whole},
        {"bytes=0-1;x", A::Whole},
        {"0-1", A::Whole},
        {"bytes=0-1, 5-9", A::Whole},
        {"bytes=0-1,0-1", A::Whole},
        {"bytes=-1,-2", A::Whole},
        {"bytes=0-1, 20000-", A::Whole},
        {"bytes=0-1, x", A::Whole},          // one bad element spoils the header
        {"bytes=0-1, bytes=3-4", A::Whole},  // two Range lines joined by the layer
        {std::string("bytes=0-1\0", 10), A::Whole},
    };
    for (const CCase& c : cases) Check(c, kSize);
}

TEST(ResolveByteRange, AnEmptyRepresentationHasNoPart) {
    using A = ERangeAnswer;
    // With size 0 even position 0 is past the end. A suffix of 5 gets Whole, as no pair of
    // inclusive ends can describe zero bytes. The order in 5-3 is wrong whatever the size, so it
    // stays Whole too.
    const CCase cases[] = {
        {"bytes=0-", A::Unsatisfiable}, {"bytes=0-0", A::Unsatisfiable}, {"bytes=0-100", A::Unsatisfiable},
        {"bytes=-0", A::Unsatisfiable}, {"bytes=-5", A::Whole},          {"bytes=5-3", A::Whole},
    };
    for (const CCase& c : cases) Check(c, 0);
    // A one-byte file: the only byte, however it is asked for.
    for (const char* header : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-2", "bytes=0-5"})
        Check({header, A::Partial, {0, 0}}, 1);
    // Position 1 equals the size, so it is the first one past the end.
    Check({"bytes=1-", A::Unsatisfiable}, 1);
}

TEST(ResolveByteRange, ContentRangeTexts) {
    EXPECT_EQ(Protocol::ContentRangeText({0, 499}, 1234), "bytes 0-499/1234");
    // The size does not fit in 32 bits: cut to them, 5368709120 would print as 1073741824.
    EXPECT_EQ(Protocol::ContentRangeText({5368709119, 5368709119}, 5368709120),
              "bytes 5368709119-5368709119/5368709120");
    EXPECT_EQ(Protocol::UnsatisfiedRangeText(1234), "bytes */1234");
    EXPECT_EQ(Protocol::UnsatisfiedRangeText(0), "bytes */0");
    // Both ends count: 19 - 10 + 1 = 10. The extra parentheses keep the comma in the braces from
    // splitting the macro's arguments.
    EXPECT_EQ((CByteRange{10, 19}.Length()), 10u);
}
