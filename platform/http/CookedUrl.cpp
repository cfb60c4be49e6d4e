/*
 * Builds the canonical URL record from a request target, a host and the local port. CookUrl splits
 * the target into authority, path and query, parses the host, then writes scheme, host with port,
 * path and query into m_Text in that order, noting offsets and lengths as it goes. The path is
 * decoded before AppendCanonicalPath resolves its segments, while the query is checked and copied
 * with its escapes. An error return can leave the record half written, so it may be read only
 * after None.
 */
#include "platform/http/CookedUrl.h"

#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace {

bool HasRawControl(std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
        // controls.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool IsAsciiOnly(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Appends the canonical form of the decoded path (UTF-16, starting with '/')
// to `out`: backslashes are slashes, empty and "." segments vanish, ".." drops
// the segment before it (never climbing above the root), and a path ending in
// a separator or a dot segment keeps its trailing slash.
ECookError AppendCanonicalPath(std::u16string_view path, std::u16string& out) {
    // `out` already holds the scheme and host, so base marks the root slash of the path, which
    // ".." must not cut away.
    std::size_t base = out.size();
    out.push_back(u'/');
    std::size_t count = 0;
    bool trailing = false;
    // Starts behind the leading '/', which the caller has checked.
    std::size_t i = 1;
    for (;;) {
        std::size_t start = i;
        while (i < path.size() && path[i] != u'/' && path[i] != u'\\') ++i;
        std::u16string_view segment = path.substr(start, i - start);
        bool last = i >= path.size();
        if (segment.empty() || segment == u".") {
            trailing = true;
        } else if (segment == u"..") {
            if (count > 0) {
                std::size_t cut = out.rfind(u'/');
                // "/a/b/.." is cut from "/a/b" to "/a"; for "/a/.." the slash found is the root
                // itself, which stays and leaves "/".
                out.resize(cut == base ? base + 1 : cut);
                --count;
            }
            trailing = true;
        } else {
            // The length is in UTF-16 units. The count covers the segments still standing, since
            // ".." lowers it again.
            if (segment.size() > kMaxSegmentLength || ++count > kMaxSegmentCount) return ECookError::InvalidUrl;
            if (out.size() > base + 1) out.push_back(u'/');
            out.append(segment);
            trailing = false;
        }
        if (last) break;
        ++i;
    }
    // With no segment left the root slash already ends the path, and another would give "//".
    if (trailing && count > 0) out.push_back(u'/');
    return ECookError::None;
}

}  // namespace

ECookError CookUrl(const CCookInput& input, CCookedUrl& url, std::string& scratch) {
    std::string_view target = input.m_Target;
    if (target.empty() || HasRawControl(target) || target.find('#') != std::string_view::npos)
        return ECookError::InvalidUrl;

    std::string_view authority;
    bool fromTarget = false;
    std::string_view rest;  // path and query
    bool asterisk = false;
    if (target[0] == '/') {
        rest = target;
    } else if (target == "*" && input.m_AllowAsterisk) {
        asterisk = true;
    } else if (std::string_view scheme = input.m_Secure ? "https://" : "http://";
               target.size() > scheme.size() && EqualsNoCase(target.substr(0, scheme.size()), scheme)) {
        // The absolute form names the connection's own scheme.
        std::string_view afterScheme = target.substr(scheme.size());
        std::size_t end = afterScheme.find_first_of("/?");
        authority = afterScheme.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : afterScheme.substr(end);
        fromTarget = true;
    } else {
        return ECookError::InvalidUrl;
    }

    // The host: the absolute URL's authority wins over the Host header; an
    // HTTP/1.0 request without either is named by the local address.
    CHostPort& host = url.m_Host;
    if (fromTarget) {
        if (!ParseHostPort(authority, false, host)) return ECookError::InvalidHostname;
    } else if (input.m_HasHost) {
        if (!ParseHostPort(input.m_Host, false, host)) return ECookError::InvalidHostname;
    } else if (!ParseHostPort(input.m_LocalHost, false, host)) {
        return ECookError::InvalidHostname;
    }
    // "host:" parses as a host without a port, so it takes the local port too.
    std::uint16_t port = host.m_HasPort ? host.m_Port : input.m_LocalPort;

    std::string_view rawPath = rest;
    std::string_view rawQuery;
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        rawPath = rest.substr(0, question);
        rawQuery = rest.substr(question);
    }
    if (rawPath.empty() && (fromTarget || asterisk)) rawPath = "/";
    if (rawPath.empty() || rawPath[0] != '/') return ECookError::InvalidUrl;

    url.m_Text.clear();
    url.m_Text.append(input.m_Secure ? u"https://" : u"http://");
    url.m_HostOffset = url.m_Text.size();
    for (char c : host.m_Name) url.m_Text.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    url.m_Text.push_back(u':');
    std::string portText = std::to_string(port);
    for (char c : portText) url.m_Text.push_back(static_cast<char16_t>(c));
    // The port is always written out: "example.com" on local port 8080 becomes "example.com:8080",
    // 16 characters.
    url.m_HostLength = url.m_Text.size() - url.m_HostOffset;
    url.m_PathOffset = url.m_Text.size();

    scratch.clear();
    switch (PercentDecode(rawPath, true, scratch)) {
        case EDecodeResult::Ok:
            break;
        default:
            return ECookError::InvalidUrl;
    }
    std::u16string& decoded = url.m_Work;
    decoded.clear();
    if (IsAsciiOnly(scratch)) {
        for (char c : scratch) decoded.push_back(static_cast<char16_t>(c));
    } else {
        if (!AppendUrlBytes(scratch, decoded)) return ECookError::InvalidUrl;
        // C1 controls are refused like the C0 ones.
        for (char16_t c : decoded)
            if (c >= 0x80 && c <= 0x9F) return ECookError::InvalidUrl;
    }
    if (ECookError error = AppendCanonicalPath(decoded, url.m_Text); error != ECookError::None) return error;
    url.m_PathLength = url.m_Text.size() - url.m_PathOffset;

    // rawQuery includes its '?', so a bare "?" still counts as a query, of length 1.
    url.m_HasQuery = !rawQuery.empty();
    url.m_QueryOffset = url.m_Text.size();
    if (url.m_HasQuery) {
        if (!EscapesAreWellFormed(rawQuery)) return ECookError::InvalidUrl;
        if (IsAsciiOnly(rawQuery)) {
            for (char c : rawQuery) url.m_Text.push_back(static_cast<char16_t>(c));
        } else if (!AppendUrlBytes(rawQuery, url.m_Text)) {
            return ECookError::InvalidUrl;
        }
    }
    url.m_QueryLength = url.m_Text.size() - url.m_QueryOffset;
    // 32767 characters are 65534 bytes, which still fits a 16-bit byte count.
    if (url.m_Text.size() > kMaxCookedCharacters) return ECookError::UrlTooLong;
    return ECookError::None;
}

}  // namespace Platform::Http
