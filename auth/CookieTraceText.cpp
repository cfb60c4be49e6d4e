/*
 * Shortens secrets for the trace output. RedactCookieHeader walks the header from one ";" to the
 * next and passes each value to RedactSecret, so "SID=abcdefgh; x" comes out as "SID=ab...; ...".
 */
#include "auth/CookieTraceText.h"

#include <algorithm>

namespace Auth {

namespace {

constexpr std::size_t kShownCharacters = 8;

bool IsCookieSpace(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string RedactSecret(std::string_view secret) {
    if (secret.empty()) return {};
    // 40 characters show 8, 20 show 5, and fewer than 4 show none, leaving just the dots.
    std::size_t shown = std::min(kShownCharacters, secret.size() / 4);
    return std::string(secret.substr(0, shown)) + "...";
}

std::string RedactCookieHeader(std::string_view header) {
    std::string out;
    std::size_t position = 0;
    for (;;) {
        // Without a further ";" find gives npos, which min turns into the header's end, so the
        // last piece ends the loop.
        std::size_t end = std::min(header.find(';', position), header.size());
        std::string_view piece = header.substr(position, end - position);
        std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            // Keep the blanks around it readable; the rest may be a bare value.
            std::size_t first = 0;
            while (first < piece.size() && IsCookieSpace(piece[first])) ++first;
            out.append(piece.substr(0, first));
            out += RedactSecret(piece.substr(first));
        } else {
            out.append(piece.substr(0, equals + 1));
            out += RedactSecret(piece.substr(equals + 1));
        }
        if (end == header.size()) return out;
        out += ';';
        position = end + 1;
    }
}

}  // namespace Auth
