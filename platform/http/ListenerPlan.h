// Which listening sockets a port's prefixes need: the binding policy alone,
// with no socket opened.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/http/Routing.h"
#include "platform/http/SocketAddress.h"

namespace Platform::Http {

struct CListenerPlan {
    // Every interface: a wildcard or a host name (which can arrive on any
    // address) among the prefixes. Then m_Wanted and m_Optional are empty.
    bool m_Wildcard = false;
    bool m_Secure = false;          // every prefix of a port has the same scheme
    std::set<CAddress> m_Wanted;    // the addresses to bind, m_Optional among them
    std::set<CAddress> m_Optional;  // may be missing from the machine: ::1 for localhost
};

// localhost binds the loopback addresses, an IP literal the address itself.
CListenerPlan PlanListeners(const std::vector<CRoute>& routes, std::uint16_t port);

// The IPv4 or IPv6 loopback address.
CAddress Loopback(int family);

}  // namespace Platform::Http
