// Text steps shared by URL prefixes and cooked URLs: percent-decoding, the
// byte-to-UTF-16 conversion with the component's ANSI fallback, case folding.
#pragma once

#include <string>
#include <string_view>

namespace Platform::Http {

enum class EDecodeResult { Ok, BadEscape, Control };

// Appends the bytes of `text` with every %XX escape replaced by its byte.
// A '%' without two hexadecimal digits is BadEscape; with refuseControls an
// escape of U+0000..U+001F or U+007F is Control (the component refuses those).
EDecodeResult PercentDecode(std::string_view text, bool refuseControls, std::string& out);

// True when every %XX escape in `text` is well formed.
bool EscapesAreWellFormed(std::string_view text);

// Converts URL bytes to UTF-16 the way the component does: UTF-8 when the
// bytes are valid UTF-8 (overlong forms and surrogates are not), otherwise
// Windows-1252, which leaves five byte values undefined. False when neither
// reading works. A URL therefore never turns "%C0%AF" into '/'.
bool AppendUrlBytes(std::string_view bytes, std::u16string& out);

constexpr char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace Platform::Http
