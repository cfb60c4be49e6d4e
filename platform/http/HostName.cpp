/*
 * Parses "host[:port]" into a name, an optional address and an optional port, and turns binary
 * addresses back into host text. ParseHostPort clears its result, splits off the port text, checks
 * the host as a bracketed IPv6 literal, an IPv4 literal or a name, and runs ParsePort last. The
 * result is usable only on true, since a bad port is found after the name is stored.
 */
#include "platform/http/HostName.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace {

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool ParsePort(std::string_view text, bool strict, CHostPort& out) {
    if (text.empty()) return !strict;  // "host:" is a host without a port
    // Five digits give at most 99999, so the sum below cannot overflow. Without `strict`, "00080"
    // is read as 80.
    if (text.size() > 5 || (strict && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535 || (strict && value == 0)) return false;
    out.m_HasPort = true;
    out.m_Port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool ParseHostPort(std::string_view text, bool strict, CHostPort& out) {
    out = CHostPort{};
    std::string_view host;
    std::string_view port;
    bool hasColon = false;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        // In "[::1]:80" the bracket closes at index 4, so the host is "::1" and the port text
        // "80".
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            hasColon = true;
            port = rest.substr(1);
        }
        // 45 characters is the longest IPv6 text, one with an IPv4 tail.
        if (host.empty() || host.size() > 45 || host.find('%') != std::string_view::npos) return false;
        // inet_pton needs a terminated string, which a view does not promise.
        std::string literal(host);
        in6_addr address{};
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
        out.m_IsAddress = true;
        out.m_Family = AF_INET6;
        std::memcpy(out.m_Address.data(), &address, 16);
        // Written from the bytes, so "[0:0:0:0:0:0:0:1]" and "[::1]" get the same name.
        out.m_Name = AddressHostText(AF_INET6, &address);
    } else {
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasColon = true;
            port = text.substr(colon + 1);
        }
        if (host.empty() || host.size() > 255) return false;
        bool numeric = true;
        for (char c : host) {
            if (!IsNameChar(c)) return false;
            if (!(c == '.' || (c >= '0' && c <= '9'))) numeric = false;
        }
        // A single trailing dot is accepted on a name and stays in m_Name.
        if (host.front() == '.' || host.find("..") != std::string_view::npos) return false;
        if (numeric) {
            // Digits and dots are an IPv4 literal or nothing ("192." is refused).
            std::string literal(host);
            in_addr address{};
            if (inet_pton(AF_INET, literal.c_str(), &address) != 1) return false;
            out.m_IsAddress = true;
            out.m_Family = AF_INET;
            std::memcpy(out.m_Address.data(), &address, 4);
            out.m_Name = literal;
        } else {
            out.m_Name.reserve(host.size());
            for (char c : host) out.m_Name.push_back(AsciiLower(c));
        }
    }
    if (hasColon) return ParsePort(port, strict, out);
    return !strict;
}

// `address` is a bare in_addr or in6_addr, not a sockaddr. Any family but AF_INET6 is read as
// IPv4, and the result is empty when inet_ntop fails.
std::string AddressHostText(int family, const void* address) {
    char text[INET6_ADDRSTRLEN + 2] = {};
    if (family == AF_INET6) {
        text[0] = '[';
        if (inet_ntop(AF_INET6, address, text + 1, INET6_ADDRSTRLEN) == nullptr) return {};
        std::string result(text);
        result.push_back(']');
        return result;
    }
    if (inet_ntop(AF_INET, address, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace Platform::Http
