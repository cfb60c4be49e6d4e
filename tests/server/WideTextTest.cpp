/*
 * Checks that ToUtf8 produces sequences of one to four bytes and an empty result for empty text. A
 * lone surrogate, high or low, becomes U+FFFD (EF BF BD) while the x beside it survives.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/WideText.h"

TEST(WideText, ToUtf8CoversEveryLengthOfSequenceAndRepairsLoneSurrogates) {
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    const Case cases[] = {
        {u"", ""},
        {u"a.txt", "a.txt"},
        {u"\u00e4", "\xC3\xA4"},
        {u"\u20ac", "\xE2\x82\xAC"},
        // Two units, four bytes: the tightest fit of the three-bytes-per-unit buffer.
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\u20ac\u20ac\u20ac", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {std::u16string(1, char16_t{0xD800}) + u"x", "\xEF\xBF\xBDx"},
        {u"x" + std::u16string(1, char16_t{0xDC00}), "x\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPServer::ToUtf8(c.text), c.utf8);
}
