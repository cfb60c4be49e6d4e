// The cooked URL: the canonical "http://host:port/path?query" the component
// routes on and hands to the application, built from the request target and
// the Host header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/HostName.h"

namespace Platform::Http {

enum class ECookError { None, InvalidUrl, InvalidHostname, UrlTooLong };

struct CCookInput {
    std::string_view m_Target;
    bool m_HasHost = false;
    std::string_view m_Host;        // the Host header value
    std::uint16_t m_LocalPort = 0;  // used when the host carries no port
    std::string_view m_LocalHost;   // the local address as URL host, when there is no Host
    bool m_AllowAsterisk = false;   // OPTIONS *
    bool m_Secure = false;          // the connection is https
};

struct CCookedUrl {
    std::u16string m_Text;         // the full URL, without a terminator
    std::size_t m_HostLength = 0;  // in characters, from m_HostOffset: "host:port"
    std::size_t m_HostOffset = 7;  // after "http://" or "https://"
    std::size_t m_PathOffset = 0;
    std::size_t m_PathLength = 0;
    bool m_HasQuery = false;
    std::size_t m_QueryOffset = 0;  // the '?'
    std::size_t m_QueryLength = 0;
    CHostPort m_Host;       // for routing: the name without port
    std::u16string m_Work;  // reused by CookUrl

    std::u16string_view Path() const { return std::u16string_view(m_Text).substr(m_PathOffset, m_PathLength); }
    std::u16string_view Query() const {
        return m_HasQuery ? std::u16string_view(m_Text).substr(m_QueryOffset, m_QueryLength) : std::u16string_view();
    }
};

// Longest path segment and most segments the component accepts.
constexpr std::size_t kMaxSegmentLength = 260;
constexpr std::size_t kMaxSegmentCount = 255;
// The record's lengths are 16-bit byte counts.
constexpr std::size_t kMaxCookedCharacters = 32767;

// The path is percent-decoded (UTF-8, else Windows-1252), '\' read as '/',
// repeated slashes collapsed and dot segments removed (never above the root);
// the query keeps its escapes. `scratch` is a reusable work buffer.
ECookError CookUrl(const CCookInput& input, CCookedUrl& url, std::string& scratch);

}  // namespace Platform::Http
