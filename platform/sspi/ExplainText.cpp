/*
 * Makes text fit to stand on one output line and gathers such lines under an indent. Both
 * Printable overloads reduce their input to code points, which AppendPrintable either escapes or
 * encodes as UTF-8; a lone surrogate goes straight to AppendEscaped. CLines escapes nothing
 * itself, so outside text must pass through Printable before it is added.
 */
#include "platform/sspi/ExplainText.h"

#include <cstdio>

#include <boost/locale/encoding_utf.hpp>

namespace Platform::Explain {
namespace {

bool IsHidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200E || c == 0x200F || c == 0x061C;
}

// Expects a code point that is no surrogate, as it would encode one without complaint. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendEscaped(std::string& out, char32_t c) {
    char escaped[16];
    // Four digits are enough for the rest: the hidden characters end at U+2069 and surrogates at
    // U+DFFF.
    if (c <= 0xFF) {
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
    } else {
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
    }
    out += escaped;
}

void AppendPrintable(std::string& out, char32_t c) {
    if (IsHidden(c)) {
        AppendEscaped(out, c);
    } else {
        AppendUtf8(out, c);
    }
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::string Printable(std::string_view utf8) {
    std::u32string text = boost::locale::conv::utf_to_utf<char32_t>(utf8.data(), utf8.data() + utf8.size());
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : text) AppendPrintable(out, c);
    return out;
}

// Decoded here rather than through a converter: a surrogate without its
// partner (a client may send one) has no UTF-8 form, and a converter drops it
// or stops there, cutting the name short. It is shown escaped, as \uD800,
// and the rest of the name is kept.
std::string Printable(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The low half is then
            // skipped, or the next round would escape it as a lone one.
            char32_t pair = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            AppendPrintable(out, pair);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            AppendEscaped(out, c);
        } else {
            AppendPrintable(out, c);
        }
    }
    return out;
}

std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

void CLines::Add(std::string_view line) {
    // The depth must not be negative: the cast would make it a huge count.
    m_Text.append(static_cast<std::size_t>(m_Depth) * 2, ' ');
    m_Text.append(line);
    m_Text += '\n';
}

// "a\n\nb\n" adds three lines, the middle one empty; the final newline starts no fourth.
void CLines::AddBlock(std::string_view lines) {
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        Add(lines.substr(0, end));
        // Without this, npos + 1 wraps to 0, nothing is removed and the loop never ends.
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
    }
}

}  // namespace Platform::Explain
