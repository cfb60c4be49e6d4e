// Registered prefixes as parsed, the route a request takes among them and
// the listening sockets a port's prefixes need: the rules alone, with no
// socket and no queue.
#include "platform/http/ListenerPlan.h"
#include "platform/http/Routing.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace Platform::Http;

// Parses the prefixes and numbers their contexts from 1 in the order given, so a test can name the
// third prefix as 3 and keep 0 for no route.
std::vector<CRoute> Routes(std::initializer_list<const char16_t*> prefixes) {
    std::vector<CRoute> routes;
    HTTP_URL_CONTEXT context = 1;
    for (const char16_t* text : prefixes) {
        CRoute route;
        // ASSERT_EQ can't be used in a function that returns a value. A prefix that fails is
        // reported and its route still added, which keeps the later context numbers in step.
        EXPECT_EQ(ParseUrlPrefix(text, route.m_Prefix), static_cast<DWORD>(NO_ERROR));
        route.m_Group = 1;
        route.m_Context = context++;
        routes.push_back(std::move(route));
    }
    return routes;
}

// A colon marks the text as IPv6, as a dotted IPv4 address has none. The port stays zero;
// MatchRoute is given the port as an argument of its own.
CSocketAddress Local(const char* text) {
    CSocketAddress address{};
    if (std::strchr(text, ':') != nullptr) {
        address.m_V6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &address.m_V6.sin6_addr);
    } else {
        address.m_V4.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &address.m_V4.sin_addr);
    }
    return address;
}

struct CParseCase {
    const char16_t* m_Text;
    bool m_Ok;
    // Compared only for prefixes that parse; the refused rows hold Explicit merely to fill the
    // field.
    EHostKind m_Kind;
};

TEST(UrlPrefix, ParsesTheHostKindAndRefusesWhatIsMalformed) {
    const CParseCase cases[] = {
        {u"http://+:80/", true, EHostKind::StrongWildcard},
        {u"http://*:80/a/", true, EHostKind::WeakWildcard},
        {u"http://host.test:8080/a/b/", true, EHostKind::Explicit},
        {u"https://localhost:443/", true, EHostKind::Explicit},
        {u"http://127.0.0.1:80/", true, EHostKind::IpBound},
        {u"http://[::1]:80/", true, EHostKind::IpBound},
        {u"HTTP://host:80/", false, EHostKind::Explicit},
        {u"ftp://host:80/", false, EHostKind::Explicit},
        {u"http://host/", false, EHostKind::Explicit},
        {u"http://host:99999/", false, EHostKind::Explicit},
        {u"http://host:80/a", false, EHostKind::Explicit},
        {u"http://0.0.0.0:80/", false, EHostKind::Explicit},
        {u"http://host:80/a/../", false, EHostKind::Explicit},
        {u"http://host:80/a//b/", false, EHostKind::Explicit},
        {u"http://host:80/%zz/", false, EHostKind::Explicit},
    };
    for (const CParseCase& test : cases) {
        // Narrows the text one unit at a time for the trace, which works because the rows are
        // plain ASCII.
        SCOPED_TRACE(std::string(test.m_Text, test.m_Text + std::char_traits<char16_t>::length(test.m_Text)));
        CUrlPrefix prefix;
        DWORD result = ParseUrlPrefix(test.m_Text, prefix);
        EXPECT_EQ(result == NO_ERROR, test.m_Ok);
        // After a refusal the kind isn't looked at, so the test asks nothing of what the parser
        // leaves in the prefix.
        if (test.m_Ok && result == NO_ERROR) {
            EXPECT_EQ(prefix.m_Kind, test.m_Kind);
        }
    }
}

// The result is the length of the prefix, not of the matched part of the path: "/a/" gives 3 even
// for "/a", which has two characters. "/ab" gives 0, since a match has to end at a segment's edge.
TEST(UrlPrefix, MatchesWholeSegmentsCaseFolded) {
    struct CCase {
        const char16_t* m_Prefix;
        const char16_t* m_Path;
        std::size_t m_Length;  // 0: no match
    } cases[] = {
        {u"/", u"/", 1},      {u"/", u"/anything", 1}, {u"/a/", u"/a/b", 3},  {u"/a/", u"/a", 3},
        {u"/a/", u"/A/b", 3}, {u"/a/", u"/ab", 0},     {u"/a/b/", u"/a/", 0}, {u"/a/b/", u"/a/b/c/d", 5},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(MatchPrefixPath(test.m_Prefix, test.m_Path), test.m_Length);
    }
}

struct CRouteCase {
    const char* m_Name;
    const char* m_Target;
    const char* m_Host;
    const char* m_Local;
    std::uint16_t m_Port;
    HTTP_URL_CONTEXT m_Context;  // 0: no route
    // True when a prefix on the port takes the host, even if its path doesn't fit. On port 81,
    // "/x" for other.test has no route but a known host, while nobody.test has neither.
    bool m_HostKnown;
};

// Host categories are tried as strong wildcard, explicit host, bound address, weak wildcard, and
// path length decides only within a category. "/strong/x" for host.test goes to 1; "/x" doesn't
// fit that wildcard's path and falls through to 2; "/a/b/c" fits both 2 and 3 and takes the longer
// 3.
TEST(Routing, HostCategoriesInOrderThenTheLongestPath) {
    // Contexts count from 1 in this order.
    const std::vector<CRoute> routes = Routes({
        u"http://+:80/strong/",         // 1
        u"http://host.test:80/",        // 2
        u"http://host.test:80/a/b/",    // 3
        u"http://127.0.0.2:80/",        // 4
        u"http://*:80/",                // 5
        u"http://other.test:81/only/",  // 6
        u"http://*:82/weak/",           // 7
    });
    const CRouteCase cases[] = {
        {"a strong wildcard goes first", "/strong/x", "host.test", "127.0.0.1", 80, 1, true},
        {"an explicit host before an address", "/x", "host.test", "127.0.0.2", 80, 2, true},
        {"the longest path of the host", "/a/b/c", "host.test", "127.0.0.1", 80, 3, true},
        {"the path is case folded", "/A/B", "HOST.test", "127.0.0.1", 80, 3, true},
        {"an address the request came to", "/x", "name.test", "127.0.0.2", 80, 4, true},
        {"the weak wildcard takes the rest", "/x", "name.test", "127.0.0.1", 80, 5, true},
        {"only prefixes of the port count", "/x", "host.test", "127.0.0.1", 83, 0, false},
        {"a known host without the path", "/x", "other.test", "127.0.0.1", 81, 0, true},
        {"an unknown host on the port", "/only/", "nobody.test", "127.0.0.1", 81, 0, false},
        {"a weak wildcard matches any host but not any path", "/strong/", "x.test", "::1", 82, 0, true},
    };
    for (const CRouteCase& test : cases) {
        SCOPED_TRACE(test.m_Name);
        CCookInput input;
        input.m_Target = test.m_Target;
        input.m_HasHost = true;
        // The Host header carries the port as a client would send it, such as "host.test:80", and
        // agrees with the local port.
        std::string host = std::string(test.m_Host) + ":" + std::to_string(test.m_Port);
        input.m_Host = host;
        input.m_LocalPort = test.m_Port;
        CCookedUrl url;
        std::string scratch;
        // Requests go through the real cooking step, so the matching is tested on the form of host
        // and path it gets from there. Without a cooked URL there is nothing to match, hence the
        // fatal check.
        ASSERT_EQ(CookUrl(input, url, scratch), ECookError::None);
        CSocketAddress local = Local(test.m_Local);
        CRouteMatch match = MatchRoute(routes, url, local.m_Any, test.m_Port);
        // No route is turned into 0, a context that Routes never hands out.
        EXPECT_EQ(match.m_Route != nullptr ? match.m_Route->m_Context : 0, test.m_Context);
        EXPECT_EQ(match.m_HostKnown, test.m_HostKnown);
    }
}

// A host name says nothing about the address a request will arrive on, so it needs the wildcard
// socket just as "+" and "*" do. Addresses and localhost can be bound one by one, unless a
// wildcard on the same port makes that needless.
TEST(ListenerPlan, BindsWhatThePortsPrefixesNeed) {
    CAddress address2{};
    address2.m_Family = AF_INET;
    address2.m_Bytes[0] = 127;
    address2.m_Bytes[3] = 2;
    struct CCase {
        const char* m_Name;
        std::vector<CRoute> m_Routes;
        std::uint16_t m_Port;
        // When true, both address sets are expected empty, even if some prefixes of the port name
        // addresses.
        bool m_Wildcard;
        std::set<CAddress> m_Wanted;
        // Part of m_Wanted, not an addition to it: for localhost the IPv6 loopback stands in both
        // sets.
        std::set<CAddress> m_Optional;
        bool m_Secure;
    } cases[] = {
        {"a wildcard", Routes({u"http://+:80/"}), 80, true, {}, {}, false},
        {"a host name can arrive anywhere", Routes({u"http://host.test:80/"}), 80, true, {}, {}, false},
        {"localhost is the loopback addresses",
         Routes({u"https://localhost:443/"}),
         443,
         false,
         {Loopback(AF_INET), Loopback(AF_INET6)},
         {Loopback(AF_INET6)},
         true},
        {"an address is itself", Routes({u"http://127.0.0.2:80/"}), 80, false, {address2}, {}, false},
        {"a wildcard among addresses wins",
         Routes({u"http://127.0.0.2:80/", u"http://localhost:80/", u"http://*:80/"}),
         80,
         true,
         {},
         {},
         false},
        {"other ports do not count",
         Routes({u"http://+:81/", u"http://127.0.0.2:80/"}),
         80,
         false,
         {address2},
         {},
         false},
        {"no prefix, nothing bound", Routes({u"http://+:81/"}), 80, false, {}, {}, false},
    };
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.m_Name);
        // Planned for one port at a time: "+" on port 81 neither makes port 80 a wildcard nor
        // gives it a socket.
        CListenerPlan plan = PlanListeners(test.m_Routes, test.m_Port);
        EXPECT_EQ(plan.m_Wildcard, test.m_Wildcard);
        EXPECT_EQ(plan.m_Wanted, test.m_Wanted);
        EXPECT_EQ(plan.m_Optional, test.m_Optional);
        EXPECT_EQ(plan.m_Secure, test.m_Secure);
    }
}

}  // namespace
