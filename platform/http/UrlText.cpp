/*
 * Helpers for URL text: percent escapes are decoded or merely checked, raw bytes become UTF-16,
 * and strings are compared without regard to case. Decoding works on bytes and knows no character
 * set; AppendUrlBytes then picks one for the whole input, UTF-8 first and Windows-1252 if that
 * fails.
 */
#include "platform/http/UrlText.h"

#include <boost/locale/utf.hpp>

namespace Platform::Http {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Windows-1252 0x80..0x9F; 0 marks the five undefined bytes.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool AppendUtf8(std::string_view bytes, std::u16string& out) {
    using boost::locale::utf::utf_traits;
    std::size_t start = out.size();
    const char* it = bytes.data();
    const char* end = it + bytes.size();
    while (it != end) {
        if (static_cast<unsigned char>(*it) < 0x80) {
            out.push_back(static_cast<char16_t>(*it++));
            continue;
        }
        boost::locale::utf::code_point point = utf_traits<char>::decode(it, end);
        if (point == boost::locale::utf::illegal || point == boost::locale::utf::incomplete) {
            // Drops what this call appended, so that the Windows-1252 attempt does not follow half
            // a UTF-8 result.
            out.resize(start);
            return false;
        }
        if (point < 0x10000) {
            out.push_back(static_cast<char16_t>(point));
        } else {
            // UTF-16 needs a surrogate pair here. For U+1F600 the remainder is 0xF600, which gives
            // 0xD83D and 0xDE00.
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        }
    }
    return true;
}

bool AppendCp1252(std::string_view bytes, std::u16string& out) {
    std::size_t start = out.size();
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        char16_t unit = byte;
        // Outside 0x80..0x9F the byte equals its code point, so 0xE9 stays 0xE9, while 0x80
        // becomes 0x20AC.
        if (byte >= 0x80 && byte < 0xA0) unit = kCp1252High[byte - 0x80];
        if (unit == 0) {
            out.resize(start);
            return false;
        }
        out.push_back(unit);
    }
    return true;
}

}  // namespace

// Decodes once: "%2541" yields "%41", not "A". refuseControls concerns escaped values only, and on
// failure the output keeps what was already appended.
EDecodeResult PercentDecode(std::string_view text, bool refuseControls, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Both digits must lie inside the text: "%41" passes with 2 < 3, "%4" fails with 2 >= 2.
        if (i + 2 >= text.size()) return EDecodeResult::BadEscape;
        int high = HexValue(text[i + 1]);
        int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return EDecodeResult::BadEscape;
        int value = high * 16 + low;
        if (refuseControls && (value < 0x20 || value == 0x7F)) return EDecodeResult::Control;
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return EDecodeResult::Ok;
}

bool EscapesAreWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size()) return false;
        if (HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

// A lone 0xE9 is incomplete UTF-8 and is read as Windows-1252. If both attempts fail, the output
// is as it was before the call.
bool AppendUrlBytes(std::string_view bytes, std::u16string& out) {
    return AppendUtf8(bytes, out) || AppendCp1252(bytes, out);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    // Equal lengths let the loop index both views with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

}  // namespace Platform::Http
