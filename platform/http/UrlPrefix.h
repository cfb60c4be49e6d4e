// URL prefixes ("http://host:port/path/") as registered with
// HttpAddUrlToUrlGroup, and how a cooked path is matched against one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"
#include "platform/http/HostName.h"

namespace Platform::Http {

// In the order routing consults them: a category with a match ends the search.
enum class EHostKind { StrongWildcard, Explicit, IpBound, WeakWildcard };

struct CUrlPrefix {
    EHostKind m_Kind = EHostKind::Explicit;
    bool m_Secure = false;  // https
    CHostPort m_Host;       // the name (lower case) or the address; port in m_Host.m_Port
    std::u16string m_Path;  // decoded, lower case, begins and ends with '/'
    std::u16string m_Key;   // the canonical text: two prefixes are the same when their keys are
    std::uint16_t Port() const { return m_Host.m_Port; }
};

// NO_ERROR; ERROR_INVALID_PARAMETER for anything malformed: scheme not
// "http" or "https" in lower case, no port or a bad
// one, a wildcard or unspecified address where a host belongs, a path without
// the trailing slash, a bad escape, an empty, "." or ".." segment.
DWORD ParseUrlPrefix(std::u16string_view text, CUrlPrefix& prefix);

// Whether the cooked path falls under the prefix path: whole segments, case
// folded, the prefix's own path without its trailing slash included. Returns
// the prefix path's length on a match (longer is better), 0 otherwise.
std::size_t MatchPrefixPath(std::u16string_view prefixPath, std::u16string_view path);

}  // namespace Platform::Http
