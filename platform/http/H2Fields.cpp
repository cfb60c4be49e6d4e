/*
 * Rewrites an HTTP/1.1 response head as HTTP/2 fields and tells which 401 answers must stay off a
 * stream. Both public functions are stateless and scan views of the caller's text from front to
 * back, shortening the view as they go. Only the finished fields are copied into strings, so they
 * outlive the head they came from.
 */
#include "platform/http/H2Fields.h"

#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace {

bool IsConnectionSpecific(std::string_view name) {
    static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                  "upgrade"};
    for (std::string_view known : kNames)
        if (name == known) return true;
    return false;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool MapResponseHead(std::string_view head, std::vector<CH2Field>& fields) {
    fields.clear();
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    // Twelve is the nine characters of "HTTP/1.1 " and three of status: "HTTP/1.1 200 OK" yields
    // 200, and the reason phrase is dropped.
    if (end == std::string_view::npos || line.size() < 12 || line.substr(0, 9) != "HTTP/1.1 ") return false;
    fields.push_back({":status", std::string(line.substr(9, 3))});
    head.remove_prefix(end + 2);
    while (!head.empty()) {
        end = head.find("\r\n");
        if (end == std::string_view::npos) return false;
        line = head.substr(0, end);
        head.remove_prefix(end + 2);
        // The blank line must be the last thing in the head; bytes after it, or no blank line at
        // all, give false, with fields left partly filled.
        if (line.empty()) return head.empty();
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = AsciiLower(c);
        if (IsConnectionSpecific(name)) continue;
        fields.push_back({std::move(name), std::string(Trim(line.substr(colon + 1)))});
    }
    return false;
}

bool NeedsHttp11(std::uint16_t status, std::string_view wwwAuthenticate) {
    if (status != 401) return false;
    // Challenges are separated by commas; a scheme stands at the start of one,
    // and a token, where there is one, follows it after a space.
    while (!wwwAuthenticate.empty()) {
        std::size_t comma = wwwAuthenticate.find(',');
        std::string_view challenge = Trim(wwwAuthenticate.substr(0, comma));
        // The last challenge needs its own case: npos + 1 wraps to zero, which would keep the
        // whole text and loop for ever.
        wwwAuthenticate = comma == std::string_view::npos ? std::string_view() : wwwAuthenticate.substr(comma + 1);
        std::size_t space = challenge.find(' ');
        std::string_view scheme = challenge.substr(0, space);
        bool token = space != std::string_view::npos && !Trim(challenge.substr(space + 1)).empty();
        if (EqualsNoCase(scheme, "NTLM")) return true;
        if (EqualsNoCase(scheme, "Negotiate") && token) return true;
    }
    return false;
}

}  // namespace Platform::Http
