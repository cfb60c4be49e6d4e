/*
 * Rewrites text so that control and bidirectional characters show as escapes while everything else
 * passes through. Both PrintableText overloads offer one character at a time to AppendEscape,
 * which either appends an escape or returns false, leaving the copying to its caller. The byte
 * overload decodes UTF-8 first, so it can tell a C1 control from a stray byte. A backslash in the
 * input is not doubled, so the output cannot be reversed with certainty.
 */
#include "server/TraceText.h"

namespace HTTPServer {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// U+061C ARABIC LETTER MARK, U+200E/U+200F LRM/RLM, U+202A..U+202E the
// embeddings and overrides, U+2066..U+2069 the isolates.
bool IsBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

template <typename Out>
bool AppendEscape(char32_t c, Out& out) {
    if (IsControl(c)) {
        out += '\\';
        out += 'x';
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
        return true;
    }
    if (IsBidiControl(c)) {
        out += '\\';
        out += 'u';
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        return true;
    }
    return false;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`, with
// its code point, or 0 when it is not one (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view bytes, char32_t& c) {
    auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Reads the first byte unchecked, so `bytes` must not be empty; the loop in PrintableText
    // guarantees that.
    const unsigned char lead = at(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, c = lead & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((at(i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (at(i) & 0x3F);
    }
    // The lead byte does not rule out everything: E0 80 80 decodes to 0, below its minimum of
    // 0x800, ED A0 80 to the surrogate U+D800, and F4 90 80 80 to 0x110000.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::u16string PrintableText(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (!AppendEscape(c, out)) out += c;
    }
    return out;
}

std::string PrintableText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t c = 0;
        std::size_t length = DecodeUtf8(bytes, c);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(bytes[0]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
            // Just the one bad byte is consumed, so decoding resumes at the next: C3 41 becomes
            // "\xC3" followed by "A".
            length = 1;
        } else if (!AppendEscape(c, out)) {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

}  // namespace HTTPServer
