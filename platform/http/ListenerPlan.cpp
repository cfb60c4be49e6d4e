/*
 * Turns the prefixes registered on one port into the set of addresses to bind. One wildcard or
 * ordinary host name outweighs every specific address, since a socket on all interfaces already
 * covers them.
 */
#include "platform/http/ListenerPlan.h"

namespace Platform::Http {

CAddress Loopback(int family) {
    CAddress address;
    address.m_Family = family;
    if (family == AF_INET) {
        address.m_Bytes[0] = 127;
        address.m_Bytes[3] = 1;
    } else {
        // Families other than AF_INET all land here and get ::1, the last of the 16 bytes being 1.
        address.m_Bytes[15] = 1;
    }
    return address;
}

CListenerPlan PlanListeners(const std::vector<CRoute>& routes, std::uint16_t port) {
    CListenerPlan plan;
    for (const CRoute& route : routes) {
        const CUrlPrefix& prefix = route.m_Prefix;
        if (prefix.Port() != port) continue;
        plan.m_Secure = prefix.m_Secure;
        switch (prefix.m_Kind) {
            case EHostKind::StrongWildcard:
            case EHostKind::WeakWildcard:
                plan.m_Wildcard = true;
                break;
            case EHostKind::Explicit:
                if (prefix.m_Host.m_Name == "localhost") {
                    plan.m_Wanted.insert(Loopback(AF_INET));
                    plan.m_Optional.insert(Loopback(AF_INET6));
                } else {
                    plan.m_Wildcard = true;
                }
                break;
            case EHostKind::IpBound:
                plan.m_Wanted.insert(AddressOf(prefix.m_Host));
                break;
        }
    }
    for (const CAddress& address : plan.m_Optional) plan.m_Wanted.insert(address);
    if (plan.m_Wildcard) {
        plan.m_Wanted.clear();
        plan.m_Optional.clear();
    }
    return plan;
}

}  // namespace Platform::Http
