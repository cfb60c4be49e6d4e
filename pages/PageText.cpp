/*
 * Both escapers walk the input once and append to a new string, so text they insert is never
 * escaped again: "<" becomes "&lt;", not "&amp;lt;". Input that is already escaped does get
 * escaped a second time.
 */
#include "pages/PageText.h"

namespace Pages {

std::string EscapeHtml(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            case '\'':
                result += "&#39;";
                break;
            default:
                result += c;
        }
    }
    return result;
}

std::string PercentEncodePath(std::string_view utf8Path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(utf8Path.size());
    for (char c : utf8Path) {
        // Where char is signed, bytes from 0x80 up are negative, and shifting one would index
        // before the start of kHex.
        auto byte = static_cast<unsigned char>(c);
        bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                    byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (keep) {
            result += c;
        } else {
            result += '%';
            // High half first: the UTF-8 bytes C3 A9 come out as "%C3%A9".
            result += kHex[byte >> 4];
            result += kHex[byte & 0xF];
        }
    }
    return result;
}

}  // namespace Pages
