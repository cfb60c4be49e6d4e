/*
 * Checks that PrintableText makes control characters and direction-changing characters visible as
 * escapes and leaves other text alone, accents, CJK and emoji included. Both tests walk a table of
 * inputs and expected outputs, one with UTF-16 and one with bytes, where malformed UTF-8 is
 * escaped too.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/TraceText.h"

using HTTPServer::PrintableText;

TEST(TraceText, WideTextShowsControlsAndBidiControlsEscaped) {
    struct Case {
        std::u16string text;
        std::u16string shown;
    };
    // The doubled backslashes stand for one visible backslash, so a carriage return becomes the
    // four characters \x0D. That keeps the "eve" case on one line, where its second half cannot
    // pass for a trace of its own.
    const Case cases[] = {
        {u"Jos\u00E9 M\u00FCller \u4E00 \U0001F600", u"Jos\u00E9 M\u00FCller \u4E00 \U0001F600"},
        {u"eve\r\nLogin attempt was successful", u"eve\\x0D\\x0ALogin attempt was successful"},
        {u"a\u001B[2Jb\u007Fc\u0080d\u009Be\u009F", u"a\\x1B[2Jb\\x7Fc\\x80d\\x9Be\\x9F"},
        {u"\u00A0\u00FF", u"\u00A0\u00FF"},  // the first and last of Latin-1 after C1 are printable
        {u"report\u202Efdp.exe", u"report\\u202Efdp.exe"},
        {u"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
         u"\\u061C\\u200E\\u200F\\u202A\\u202B\\u202C\\u202D\\u2066\\u2067\\u2068\\u2069"},
        {u"\u200D\u2029\u2065\u206A", u"\u200D\u2029\u2065\u206A"},  // neighbours that reorder nothing
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(PrintableText(c.text), c.shown);
}

TEST(TraceText, BytesAreReadAsUtf8AndWhatIsNotUtf8IsEscaped) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    // Well-formed controls are escaped by code point, malformed input byte by byte: C2 9B gives
    // one \x9B, but the cut-off E2 80 gives \xE2\x80. Some literals are split because a hex escape
    // would swallow a following 2 or a, and the last case passes its length because the zero byte
    // would end the string early.
    const Case cases[] = {
        {"NTLM TlRMTVNTUAAB", "NTLM TlRMTVNTUAAB"},
        {"caf\xC3\xA9 \xE4\xB8\x80 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\x80 \xF0\x9F\x98\x80"},
        {"a\x1B[31mb\r\n", "a\\x1B[31mb\\x0D\\x0A"},
        {"\xC2\x9B"
         "2J",
         "\\x9B2J"},  // U+009B as UTF-8
        {"\x9B"
         "2J",
         "\\x9B2J"},                      // the same control as one raw byte
        {"x\xE2\x80\xAEy", "x\\u202Ey"},  // U+202E
        {"\xE2\x81\xA6"
         "a",
         "\\u2066a"},       // U+2066
        {"\xC3", "\\xC3"},  // a sequence cut short
        {"\xE2\x80", "\\xE2\\x80"},
        {"\xC0\x9B", "\\xC0\\x9B"},  // overlong forms hide nothing
        {"\xE0\x80\x9B", "\\xE0\\x80\\x9B"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xFF\xFE", "\\xFF\\xFE"},
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const Case& c : cases) EXPECT_EQ(PrintableText(c.bytes), c.shown) << c.shown;
}
