/*
 * Builds the redirect target for the cookie login from the raw request target. CookieLoginLocation
 * cuts out the path with TargetPath, copies it byte by byte while escaping what a path may not
 * hold, and appends "?cookie".
 */
#include "auth/CookieRedirect.h"

#include <string_view>

namespace Auth {

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 pchar without "%" (unreserved, sub-delims, ":" and "@"), and "/".
bool IsPathCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// The path of an origin-form ("/p?q") or absolute-form ("http://h/p?q")
// target; empty for any other.
std::string_view TargetPath(std::string_view target) {
    if (target.empty()) return {};
    if (target.front() != '/') {
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return {};
        const std::size_t path = target.find_first_of("/?#", scheme + 3);
        target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
    return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

bool CookieLoginLocation(const HTTP_REQUEST& request, std::string& location) {
    if (request.pRawUrl == nullptr || request.RawUrlLength == 0) return false;
    std::string_view path = TargetPath(std::string_view(request.pRawUrl, request.RawUrlLength));
    if (path.empty() || path.front() != '/') path = "/";

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = path.starts_with("//") ? "/." : "";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // A "%" stays only when two hex digits follow, so "%23" is not escaped twice, while "%zz"
        // becomes "%25zz".
        if (IsPathCharacter(c) ||
            (c == '%' && i + 2 < path.size() && IsHexDigit(path[i + 1]) && IsHexDigit(path[i + 2]))) {
            out += c;
        } else {
            // A signed char of 0x80 or above would give a negative index into kHex.
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    out += "?cookie";
    location = std::move(out);
    return true;
}

}  // namespace Auth
