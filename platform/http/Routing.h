// Which registered prefix a request belongs to: the routing rules alone,
// over the registered routes, with no queue, lock or socket involved.
#pragma once

#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include "platform/HttpApi.h"
#include "platform/http/CookedUrl.h"
#include "platform/http/SocketAddress.h"
#include "platform/http/UrlPrefix.h"

namespace Platform::Http {

// A registered prefix and where its requests go.
struct CRoute {
    CUrlPrefix m_Prefix;
    HTTP_URL_GROUP_ID m_Group = 0;
    HTTP_URL_CONTEXT m_Context = 0;
};

struct CRouteMatch {
    const CRoute* m_Route = nullptr;  // null: no prefix takes the request
    bool m_HostKnown = false;         // some prefix of the port names the request's host
};

// The host categories are consulted in EHostKind's order, and the first with
// a matching path decides: within it, the longest prefix path wins. Only
// prefixes of `localPort` count; an explicit host matches the URL's host
// name, an IP-bound one the address the request arrived on (`local`). A miss
// with m_HostKnown is "404 Not Found", without it "400 Invalid Hostname".
CRouteMatch MatchRoute(const std::vector<CRoute>& routes, const CCookedUrl& url, const sockaddr& local,
                       std::uint16_t localPort);

// The address of an IP-literal prefix host.
CAddress AddressOf(const CHostPort& host);

}  // namespace Platform::Http
