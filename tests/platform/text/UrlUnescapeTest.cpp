/*
 * Checks the decoding of percent escapes in wide URL text, with the flags that limit it and the
 * count that goes in and out. A helper runs the call on a copy of the input and returns result,
 * text and count, after checking the terminator and that the input is unchanged. Short buffers,
 * in-place use and missing arguments are tested by direct calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/UrlUnescape.h"

namespace {

struct CDecoded {
    HRESULT m_Result;
    std::u16string m_Text;
    DWORD m_Count;
};

CDecoded Unescape(const std::u16string& input, DWORD flags, DWORD capacity = 256) {
    std::u16string url = input;
    // The '#' fill means that a terminator found below was written by the call.
    std::vector<char16_t> buffer(capacity + 1, u'#');
    // Going in, the count is the room including the terminator. It comes back as the text length
    // without it, or, with E_POINTER, as the room needed including it.
    DWORD count = capacity;
    HRESULT hr = UrlUnescapeW(url.data(), buffer.data(), &count, flags);
    std::u16string text = SUCCEEDED(hr) ? std::u16string(buffer.data(), count) : std::u16string();
    if (SUCCEEDED(hr)) {
        EXPECT_EQ(buffer[count], u'\0') << "the terminator follows the text";
    }
    EXPECT_EQ(url, input) << "the input is not touched without URL_UNESCAPE_INPLACE";
    return {hr, text, count};
}

}  // namespace

TEST(UrlUnescape, DecodesEscapesAndCopiesEverythingElse) {
    struct Case {
        std::u16string input;
        DWORD flags;
        std::u16string expected;
    };
    // In "%%41" the first "%" has no two hex digits after it and is copied, then "%41" is decoded.
    // URL_UNESCAPE_HIGH_ANSI_ONLY leaves "%41" alone because it is below 0x80; with UTF-8 added,
    // C3 and A3 still join into one character.
    const Case cases[] = {
        {u"%41%42c", URL_UNESCAPE_AS_UTF8, u"ABc"},
        {u"S%C3%A3o Paulo", URL_UNESCAPE_AS_UTF8, u"S\u00E3o Paulo"},
        {u"%e2%82%ac", URL_UNESCAPE_AS_UTF8, u"\u20AC"},               // lower-case digits
        {u"%F0%9D%84%9E", URL_UNESCAPE_AS_UTF8, u"\U0001D11E"},        // becomes a surrogate pair
        {u"a+b%2B%2b", URL_UNESCAPE_AS_UTF8, u"a+b++"},                // "+" is not a space here
        {u"\u00FC%20\u20AC", URL_UNESCAPE_AS_UTF8, u"\u00FC \u20AC"},  // wide characters copied as they are
        {u"a?b%20#c%20", URL_UNESCAPE_AS_UTF8, u"a?b #c "},            // goes on past "?" and "#"
        {u"a%20?b%20", URL_UNESCAPE_AS_UTF8 | URL_DONT_UNESCAPE_EXTRA_INFO, u"a ?b%20"},
        {u"a%20#b%20?", URL_UNESCAPE_AS_UTF8 | URL_DONT_UNESCAPE_EXTRA_INFO, u"a #b%20?"},
        // Malformed escapes stay as they are.
        {u"%", URL_UNESCAPE_AS_UTF8, u"%"},
        {u"100%", URL_UNESCAPE_AS_UTF8, u"100%"},
        {u"%4", URL_UNESCAPE_AS_UTF8, u"%4"},
        {u"%G1%4x", URL_UNESCAPE_AS_UTF8, u"%G1%4x"},
        {u"%%41", URL_UNESCAPE_AS_UTF8, u"%A"},
        // Escaped bytes that are not UTF-8.
        {u"%FF", URL_UNESCAPE_AS_UTF8, u"\uFFFD"},
        {u"%C3x%A3", URL_UNESCAPE_AS_UTF8, u"\uFFFDx\uFFFD"},  // a character cannot span a literal
        {u"%C3%C3%A3", URL_UNESCAPE_AS_UTF8, u"\uFFFD\u00E3"},
        // Without UTF-8 each byte is one character.
        {u"%E4%C3%A3", 0, u"\u00E4\u00C3\u00A3"},
        {u"%41%E4", URL_UNESCAPE_HIGH_ANSI_ONLY, u"%41\u00E4"},
        {u"%41%C3%A3", URL_UNESCAPE_AS_UTF8 | URL_UNESCAPE_HIGH_ANSI_ONLY, u"%41\u00E3"},
        {u"", URL_UNESCAPE_AS_UTF8, u""},
    };
    for (const Case& c : cases) {
        CDecoded decoded = Unescape(c.input, c.flags);
        EXPECT_EQ(decoded.m_Result, S_OK);
        EXPECT_EQ(decoded.m_Text, c.expected);
        // The count is in char16_t units, so the clef's four escapes count as 2.
        EXPECT_EQ(decoded.m_Count, c.expected.size());
    }
}

TEST(UrlUnescape, TextThatDoesNotFitFailsWithTheSizeNeeded) {
    // The buffer must hold the text and its terminator.
    CDecoded fits = Unescape(u"a%20b", URL_UNESCAPE_AS_UTF8, 4);
    // "a b" is 3 units and its terminator the fourth, an exact fit.
    EXPECT_EQ(fits.m_Result, S_OK);
    EXPECT_EQ(fits.m_Text, u"a b");

    std::u16string url = u"a%20bc";
    char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
    DWORD count = 4;
    // "a bc" needs 5 units with the terminator, one more than the buffer has.
    EXPECT_EQ(UrlUnescapeW(url.data(), buffer, &count, URL_UNESCAPE_AS_UTF8), E_POINTER);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::u16string(buffer, 4), u"xxxx");
}

TEST(UrlUnescape, TheFormReaderBufferHolds2083Characters) {
    // Escapes count for what they decode to, not for their length.
    std::u16string escaped;
    // The input is 6249 units long but decodes to 2083, which fill a buffer of 2084 with the
    // terminator.
    for (int i = 0; i < 2083; ++i) escaped += u"%41";
    CDecoded ok = Unescape(escaped, URL_UNESCAPE_AS_UTF8, 2084);
    EXPECT_EQ(ok.m_Result, S_OK);
    EXPECT_EQ(ok.m_Count, 2083u);

    // One more character makes 2084, and the terminator brings the size needed to 2085.
    CDecoded tooLong = Unescape(escaped + u"A", URL_UNESCAPE_AS_UTF8, 2084);
    EXPECT_EQ(tooLong.m_Result, E_POINTER);
    EXPECT_EQ(tooLong.m_Count, 2085u);
}

TEST(UrlUnescape, InPlaceRewritesTheInput) {
    std::u16string url = u"S%C3%A3o+Paulo%21";
    // In-place decoding takes neither an output buffer nor a capacity, so 0 is no obstacle; an
    // escape of three units never becomes more than one.
    DWORD count = 0;
    EXPECT_EQ(UrlUnescapeW(url.data(), nullptr, &count, URL_UNESCAPE_AS_UTF8 | URL_UNESCAPE_INPLACE), S_OK);
    // c_str() makes the comparison stop at the new terminator, since the string object keeps its
    // old size of 17.
    EXPECT_EQ(std::u16string(url.c_str()), u"S\u00E3o+Paulo!");
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(UrlUnescapeW(url.data(), nullptr, nullptr, URL_UNESCAPE_INPLACE), S_OK);
}

TEST(UrlUnescape, MissingArgumentsAreRefused) {
    std::u16string url = u"a";
    char16_t buffer[4];
    DWORD count = 4;
    // Each call leaves out one argument, so each null is refused on its own account.
    EXPECT_EQ(UrlUnescapeW(nullptr, buffer, &count, 0), E_INVALIDARG);
    EXPECT_EQ(UrlUnescapeW(url.data(), nullptr, &count, 0), E_INVALIDARG);
    EXPECT_EQ(UrlUnescapeW(url.data(), buffer, nullptr, 0), E_INVALIDARG);
}
