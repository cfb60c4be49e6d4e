/*
 * Checks conversion between byte text and UTF-16 in both directions, with its sizes, error codes
 * and replacement characters. Two helpers make the size query and the fill and return a whole
 * string; tests of short buffers, bad arguments and last errors call the functions directly. A
 * scoped object switches the thread's locale, on which CP_THREAD_ACP depends. Other character sets
 * are reached through the lower-level helpers that take a set's name.
 */
#include <gtest/gtest.h>

#include <locale.h>
#include <clocale>
#include <string>

#include "platform/TextConv.h"
#include "platform/text/Unicode.h"

namespace {

// Converts the whole string (no terminator) the way callers do: size query, then fill.
std::u16string Widen(UINT codePage, const std::string& bytes, DWORD flags = 0) {
    int size = static_cast<int>(bytes.size());
    int needed = MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
    // A failed query returns 0 and gives an empty string, so this helper cannot tell failure from
    // empty text. Tests of failure need the direct call and the last error.
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    if (needed > 0) {
        // The fill must report the same number of units as the query promised.
        EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), size, out.data(), needed), needed);
    }
    return out;
}

std::string Narrow(UINT codePage, const std::u16string& text, DWORD flags = 0) {
    int size = static_cast<int>(text.size());
    // The last two arguments, the default character and the flag for its use, are left null here;
    // the flag is tested separately.
    int needed = WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed), '\0');
    if (needed > 0) {
        EXPECT_EQ(WideCharToMultiByte(codePage, flags, text.data(), size, out.data(), needed, nullptr, nullptr),
                  needed);
    }
    return out;
}

// Runs the calling thread in the named locale for the test's duration.
class CThreadLocale {
  public:
    // If the locale cannot be created, the thread keeps the one it has, and Ok() tells the test
    // so.
    explicit CThreadLocale(const char* name) : m_Locale(newlocale(LC_ALL_MASK, name, nullptr)) {
        if (m_Locale != nullptr) m_Previous = uselocale(m_Locale);
    }
    ~CThreadLocale() {
        if (m_Locale == nullptr) return;
        // The thread has to leave the locale before it is freed, because freeing one that is in
        // use is undefined.
        uselocale(m_Previous);
        freelocale(m_Locale);
    }
    bool Ok() const { return m_Locale != nullptr; }

  private:
    locale_t m_Locale;
    // What uselocale returned; it is set only after a successful switch, and the destructor reads
    // it only in that case.
    locale_t m_Previous = nullptr;
};

const std::string kMixedUtf8 = "S\xC3\xA3o \xE2\x82\xAC \xF0\x9D\x84\x9E";  // São € and a clef (outside the BMP)
// The same text is 13 bytes in UTF-8 and 8 units here, the clef taking two, so a count given in
// the wrong unit shows up.
const std::u16string kMixedUtf16 = u"S\u00E3o \u20AC \U0001D11E";

}  // namespace

TEST(TextConv, Utf8RoundTripsThroughBothCodePages) {
    // The plain "C" locale is expected to handle CP_THREAD_ACP as UTF-8 too.
    for (const char* locale : {"C", "C.UTF-8"}) {
        CThreadLocale scope(locale);
        ASSERT_TRUE(scope.Ok()) << locale;
        for (UINT codePage : {CP_UTF8, CP_THREAD_ACP}) {
            EXPECT_EQ(Widen(codePage, kMixedUtf8), kMixedUtf16) << locale << " " << codePage;
            EXPECT_EQ(Narrow(codePage, kMixedUtf16), kMixedUtf8) << locale << " " << codePage;
        }
    }
}

TEST(TextConv, MinusOneConvertsTheTerminatorToo) {
    char16_t wide[8] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 8), 3);
    // The explicit length 3 keeps the terminator in the comparison; without it the literal would
    // end at "ab".
    EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"ab\0", 3));
    // The third byte starts as 'x', so a zero found there was written by the call.
    char narrow[8] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, narrow, 8, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(narrow, 3), std::string("ab\0", 3));
}

TEST(TextConv, SizeQueryWritesNothingAndShortBufferFailsUntouched) {
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kMixedUtf8.data(), static_cast<int>(kMixedUtf8.size()), nullptr, 0),
              static_cast<int>(kMixedUtf16.size()));

    // "hello" needs 5 units. The x's show that the 4 which would fit are not written either.
    char16_t wide[4] = {u'x', u'x', u'x', u'x'};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", 5, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(wide, 4), u"xxxx");

    char narrow[4] = {'x', 'x', 'x', 'x'};
    SetLastError(0);
    // Two euro signs take 6 bytes. The first would fit in 4 on its own, yet nothing may be
    // written.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC\u20AC", 2, narrow, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(narrow, 4), "xxxx");
}

TEST(TextConv, IllFormedUtf8BecomesReplacementAndKeepsItsNeighbours) {
    struct Case {
        std::string bytes;
        std::u16string wide;
    };
    // The number of replacements matters as well as their place: the overlong C0 AF gives one for
    // each byte, while ED A0 80 and F4 90 80 80 give one for the whole sequence.
    const Case cases[] = {
        {"a\xFFz", u"a\uFFFDz"},            // not a UTF-8 byte at all
        {"\xE2\x82z", u"\uFFFDz"},          // cut-off sequence: the z after it survives
        {"x\xE2\x82", u"x\uFFFD"},          // cut off by the end of the input
        {"\xC3\xC3\xA3", u"\uFFFD\u00E3"},  // a lead byte followed by a whole character
        {"\xC0\xAF", u"\uFFFD\uFFFD"},      // overlong "/"
        {"\xED\xA0\x80z", u"\uFFFDz"},      // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},    // beyond U+10FFFF
        {"\x80xy", u"\uFFFDxy"},            // stray continuation byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Widen(CP_UTF8, c.bytes), c.wide) << c.bytes;
        // With the strict flag the same bytes must fail. The 16 units are more than any row needs,
        // so the refusal is due to the bytes and not to the space.
        SetLastError(0);
        char16_t out[16];
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                      out, 16),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
    EXPECT_EQ(Widen(CP_UTF8, kMixedUtf8, MB_ERR_INVALID_CHARS), kMixedUtf16);
}

TEST(TextConv, UnpairedSurrogatesBecomeReplacement) {
    const std::u16string loneHigh = u"a" + std::u16string(1, char16_t{0xD800}) + u"z";
    const std::u16string loneLow = std::u16string(1, char16_t{0xDC00});
    EXPECT_EQ(Narrow(CP_UTF8, loneHigh), "a\xEF\xBF\xBDz");
    EXPECT_EQ(Narrow(CP_UTF8, loneLow), "\xEF\xBF\xBD");
    char out[16];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, loneHigh.data(), 3, out, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Starts as TRUE so that the FALSE below must come from the call.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ok", 2, out, 16, nullptr, &usedDefault), 2);
    EXPECT_EQ(usedDefault, FALSE);
}

TEST(TextConv, BadArgumentsAndUnknownCodePagesAreRefused) {
    char16_t wide[8];
    char narrow[8];
    struct Case {
        UINT codePage;
        const char* bytes;
        int count;
    };
    // -1 is the one negative count with a meaning, so -2 is refused, as is 0. The last row is well
    // formed except for its code page.
    for (const Case& c :
         {Case{CP_UTF8, nullptr, 3}, Case{CP_UTF8, "abc", 0}, Case{CP_UTF8, "abc", -2}, Case{1252, "abc", 3}}) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.bytes, c.count, wide, 8), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SetLastError(0);
    // A null output goes with size 0, the size query; with room for 8 it is an error.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (UINT codePage : {CP_UTF8, UINT{1252}}) {
        SetLastError(0);
        // One thing is wrong at a time: UTF-8 gets null text, and 1252 gets good text.
        EXPECT_EQ(
            WideCharToMultiByte(codePage, 0, codePage == CP_UTF8 ? nullptr : u"abc", 3, narrow, 8, nullptr, nullptr),
            0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// The build machines have no non-UTF-8 locale to switch to, so the character
// set path behind CP_THREAD_ACP is exercised through its helpers directly.
TEST(TextConv, OtherCharacterSetsGoThroughIconv) {
    std::u16string wide;
    bool clean = false;
    ASSERT_TRUE(Platform::CodesetToUtf16("ISO-8859-1", "S\xE3o", wide, clean));
    EXPECT_EQ(wide, u"S\u00E3o");
    EXPECT_TRUE(clean);

    // wide still holds the previous result, so the check below also shows that the helper replaces
    // the text and does not append. 0xFF lies outside ASCII's 7 bits.
    ASSERT_TRUE(Platform::CodesetToUtf16("ASCII", "a\xFFz", wide, clean));
    EXPECT_EQ(wide, u"a\uFFFDz");
    EXPECT_FALSE(clean);

    std::string narrow;
    bool usedDefault = false;
    // With no default character given, '?' stands in for what the set lacks; the call below passes
    // "*" instead.
    ASSERT_TRUE(Platform::Utf16ToCodeset("ISO-8859-1", u"S\u00E3o \u20AC \U0001D11E!", nullptr, narrow, usedDefault));
    EXPECT_EQ(narrow, "S\xE3o ? ?!");  // the clef is one character, so one '?'
    EXPECT_TRUE(usedDefault);
    ASSERT_TRUE(Platform::Utf16ToCodeset("ISO-8859-1", u"\u20AC", "*", narrow, usedDefault));
    EXPECT_EQ(narrow, "*");

    EXPECT_FALSE(Platform::CodesetToUtf16("NO-SUCH-CHARSET", "a", wide, clean));
    EXPECT_FALSE(Platform::Utf16ToCodeset("NO-SUCH-CHARSET", u"a", nullptr, narrow, usedDefault));
}
