// "host[:port]" as it appears in a Host header, an absolute URL or a URL
// prefix: a name, an IPv4 literal or a bracketed IPv6 literal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Platform::Http {

struct CHostPort {
    std::string m_Name;  // lower case; an IPv6 literal in canonical text inside brackets
    bool m_IsAddress = false;
    int m_Family = 0;    // AF_INET / AF_INET6 for addresses
    std::array<unsigned char, 16> m_Address{};
    bool m_HasPort = false;
    std::uint16_t m_Port = 0;
};

// False for an empty or malformed host, a user-info part, a zone id, a port
// that is not 0..65535 digits. With `strict` (URL prefixes) the port is
// required, must not start with 0 and must not be 0.
bool ParseHostPort(std::string_view text, bool strict, CHostPort& out);

// The text form of a local or remote address as a URL host ("[::1]" for IPv6).
std::string AddressHostText(int family, const void* address);

}  // namespace Platform::Http
