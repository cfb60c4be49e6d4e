#include "auth/ExplainTrace.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "server/Trace.h"

namespace {

bool IsHidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200E || c == 0x200F || c == 0x061C;
}

// The length of the well-formed UTF-8 sequence at text[at] and its code point,
// or 0 when the bytes there are not one.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& c) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || text.size() - at < length) return 0;
    c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

bool ExplainEnabled() {
    const char* value = std::getenv("TESSALOOM_EXPLAIN");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string ExplainPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        std::size_t length = DecodeUtf8(text, at, c);
        if (length == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at]));
            ++at;
        } else if (IsHidden(c)) {
            out += c <= 0xFF ? fmt::format("\\x{:02X}", static_cast<unsigned>(c))
                             : fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(c));
            at += length;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string ExplainPrintable(std::u16string_view text) {
    return ExplainPrintable(HTTPServer::ToUtf8(text));
}

void TraceExplained(std::string_view text) {
    if (text.empty() || !ExplainEnabled()) return;
    std::string out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        out += "    ";
        out += ExplainPrintable(text.substr(0, end));
        out += '\n';
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    HTTPServer::WriteTrace(out);
}
