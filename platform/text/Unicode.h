// Conversions shared by the code-page and URL operations. Private to platform/.
#pragma once

#include <string>
#include <string_view>

namespace Platform {

// U+FFFD, which the platform writes for every sequence it cannot translate.
constexpr char16_t ReplacementCharacter = 0xFFFD;

// UTF-8 to UTF-16. Each ill-formed sequence (bad lead byte, missing or stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF) becomes one
// U+FFFD, and decoding resumes at the first byte that was not part of it, so
// no well-formed character next to a broken one is lost. `clean` tells
// whether nothing had to be replaced.
std::u16string Utf8ToUtf16(std::string_view bytes, bool& clean);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text, bool& clean);

// The character set of the calling thread's locale, as nl_langinfo names it.
// The "C" locale's ASCII counts as UTF-8: a process that never chose a locale
// still handles non-ASCII names instead of turning them into '?'.
bool ThreadCodesetIsUtf8();
const char* ThreadCodeset();

// A non-UTF-8 character set through iconv. Bytes the set does not define
// become U+FFFD (`clean` false); characters the set cannot represent become
// `defaultChar` (`usedDefault` true). False when iconv does not know the set.
bool CodesetToUtf16(const char* codeset, std::string_view bytes, std::u16string& out, bool& clean);
bool Utf16ToCodeset(const char* codeset, std::u16string_view text, const char* defaultChar, std::string& out,
                    bool& usedDefault);

}  // namespace Platform
