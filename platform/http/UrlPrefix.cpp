/*
 * Turns the text of a URL prefix into a canonical CUrlPrefix and tests request paths against its
 * path. ParseUrlPrefix splits off scheme and authority, then decodes, checks and folds the path,
 * and finally builds the key from those parts. MatchPrefixPath relies on that result: it folds
 * only the request path and expects a prefix path that is already lower case and ends with a
 * slash.
 */
#include "platform/http/UrlPrefix.h"

#include <boost/locale/utf.hpp>

#include <iterator>

#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace {

bool AppendUtf8FromUtf16(std::u16string_view text, std::string& out) {
    using boost::locale::utf::utf_traits;
    const char16_t* it = text.data();
    const char16_t* end = it + text.size();
    while (it != end) {
        // decode moves the iterator past one code point, two units for a surrogate pair. A lone
        // surrogate fails, and the text appended so far stays in the output.
        boost::locale::utf::code_point point = utf_traits<char16_t>::decode(it, end);
        if (point == boost::locale::utf::illegal || point == boost::locale::utf::incomplete) return false;
        utf_traits<char>::encode(point, std::back_inserter(out));
    }
    return true;
}

}  // namespace

DWORD ParseUrlPrefix(std::u16string_view text, CUrlPrefix& prefix) {
    // Clears leftovers from an earlier use. A failure can leave some fields set, but m_Path and
    // m_Key stay empty until all checks have passed.
    prefix = CUrlPrefix{};
    constexpr std::u16string_view kHttp = u"http://";
    constexpr std::u16string_view kHttps = u"https://";
    std::u16string_view rest;
    if (text.substr(0, kHttps.size()) == kHttps) {
        prefix.m_Secure = true;
        rest = text.substr(kHttps.size());
    } else if (text.substr(0, kHttp.size()) == kHttp) {
        rest = text.substr(kHttp.size());
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    std::size_t slash = rest.find(u'/');
    if (slash == std::u16string_view::npos || slash == 0) return ERROR_INVALID_PARAMETER;

    std::string authority;
    for (char16_t c : rest.substr(0, slash)) {
        if (c >= 0x80 || c <= 0x20) return ERROR_INVALID_PARAMETER;
        authority.push_back(static_cast<char>(c));
    }
    if (authority[0] == '+' || authority[0] == '*') {
        prefix.m_Kind = authority[0] == '+' ? EHostKind::StrongWildcard : EHostKind::WeakWildcard;
        if (authority.size() < 2 || authority[1] != ':') return ERROR_INVALID_PARAMETER;
        // The port rules are those of any host; parse it behind a stand-in name.
        if (!ParseHostPort("w" + authority.substr(1), true, prefix.m_Host)) return ERROR_INVALID_PARAMETER;
        prefix.m_Host.m_Name = authority.substr(0, 1);
    } else {
        if (!ParseHostPort(authority, true, prefix.m_Host)) return ERROR_INVALID_PARAMETER;
        if (prefix.m_Host.m_IsAddress) {
            bool unspecified = true;
            for (unsigned char byte : prefix.m_Host.m_Address) unspecified = unspecified && byte == 0;
            if (unspecified) return ERROR_INVALID_PARAMETER;
            prefix.m_Kind = EHostKind::IpBound;
        } else {
            prefix.m_Kind = EHostKind::Explicit;
        }
    }

    std::u16string_view path = rest.substr(slash);
    if (path.back() != u'/' || path.find_first_of(u" \t") != std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    if (!AppendUtf8FromUtf16(path, bytes)) return ERROR_INVALID_PARAMETER;
    std::string decoded;
    // Decoding comes before the checks below, so an escaped "%3F" or "%2e%2e" is refused just like
    // the plain characters.
    if (PercentDecode(bytes, true, decoded) != EDecodeResult::Ok) return ERROR_INVALID_PARAMETER;
    for (char c : decoded)
        if (c == '?' || c == '#' || c == '\\') return ERROR_INVALID_PARAMETER;
    std::u16string wide;
    if (!AppendUrlBytes(decoded, wide)) return ERROR_INVALID_PARAMETER;
    // Segments between the slashes must be real names.
    std::size_t start = 1;
    // The path ends with a slash, so find succeeds each time. In "/a/b/" the segments start at 1
    // and 3, and start then reaches the size, 5; "/" alone skips the loop.
    while (start < wide.size()) {
        std::size_t end = wide.find(u'/', start);
        std::u16string_view segment = std::u16string_view(wide).substr(start, end - start);
        if (segment.empty() || segment == u"." || segment == u"..") return ERROR_INVALID_PARAMETER;
        start = end + 1;
    }
    for (char16_t& c : wide) c = AsciiLower(c);
    prefix.m_Path = std::move(wide);

    prefix.m_Key = prefix.m_Secure ? u"https://" : u"http://";
    for (char c : prefix.m_Host.m_Name) prefix.m_Key.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    prefix.m_Key.push_back(u':');
    for (char c : std::to_string(prefix.Port())) prefix.m_Key.push_back(static_cast<char16_t>(c));
    prefix.m_Key.append(prefix.m_Path);
    return NO_ERROR;
}

// The prefix's final slash forces a match to end at a segment boundary. Against "/base/",
// "/BASE/x" returns 6, "/basement" fails at index 5 where 'm' meets the slash, and "/base" also
// returns 6.
std::size_t MatchPrefixPath(std::u16string_view prefixPath, std::u16string_view path) {
    std::size_t length = prefixPath.size();
    if (path.size() >= length) {
        for (std::size_t i = 0; i < length; ++i)
            if (AsciiLower(path[i]) != prefixPath[i]) return 0;
        return length;
    }
    // "/base" reaches the prefix "/base/".
    if (path.size() + 1 == length) {
        for (std::size_t i = 0; i < path.size(); ++i)
            if (AsciiLower(path[i]) != prefixPath[i]) return 0;
        return length;
    }
    return 0;
}

}  // namespace Platform::Http
