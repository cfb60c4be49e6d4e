/*
 * Picks a request's route by scanning the whole list once per host category, so the order of
 * registration matters only between equal matches.
 */
#include "platform/http/Routing.h"

namespace Platform::Http {

CAddress AddressOf(const CHostPort& host) {
    CAddress address;
    address.m_Family = host.m_Family;
    address.m_Bytes = host.m_Address;
    return address;
}

CRouteMatch MatchRoute(const std::vector<CRoute>& routes, const CCookedUrl& url, const sockaddr& local,
                       std::uint16_t localPort) {
    CAddress localAddress = AddressOf(local);
    CRouteMatch match;
    for (EHostKind kind :
         {EHostKind::StrongWildcard, EHostKind::Explicit, EHostKind::IpBound, EHostKind::WeakWildcard}) {
        std::size_t bestLength = 0;
        for (const CRoute& route : routes) {
            const CUrlPrefix& prefix = route.m_Prefix;
            if (prefix.m_Kind != kind || prefix.Port() != localPort) continue;
            bool host = true;
            if (kind == EHostKind::Explicit) host = prefix.m_Host.m_Name == url.m_Host.m_Name;
            if (kind == EHostKind::IpBound) host = AddressOf(prefix.m_Host) == localAddress;
            if (!host) continue;
            // Set before the path is tested, so a host match whose path fails is still reported;
            // wildcards count as matches too.
            match.m_HostKnown = true;
            std::size_t length = MatchPrefixPath(prefix.m_Path, url.Path());
            // Strictly greater: length 0 is no match, and of two equal lengths the earlier route
            // stays.
            if (length > bestLength) {
                // Points into the caller's vector and dangles once that vector reallocates.
                match.m_Route = &route;
                bestLength = length;
            }
        }
        if (match.m_Route != nullptr) return match;
    }
    return match;
}

}  // namespace Platform::Http
