// URL prefixes (what registers, what a request is routed to) and the cooked
// URL the application receives.
#include "HttpTestSupport.h"

using namespace HttpTest;

namespace {

// One request on a fresh connection; the echo's text or the status.
CResponse Get(std::uint16_t port, const std::string& target, const std::string& host, const char* method = "GET") {
    // A failed send or read gives status -1, which no test expects, so a dropped connection cannot
    // pass for an answer. An empty `host` leaves the Host line out altogether.
    CClient client(port);
    std::string request = std::string(method) + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) request += "Host: " + host + "\r\n";
    request += "\r\n";
    CResponse response;
    if (!client.Send(request) || !client.Read(response)) response.m_Status = -1;
    return response;
}

}  // namespace

TEST(HttpUrl, PrefixRegistrationResults) {
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
    HTTP_SERVER_SESSION_ID session = 0;
    HTTP_URL_GROUP_ID group = 0;
    ASSERT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0), NO_ERROR);
    ASSERT_EQ(HttpCreateUrlGroup(session, &group, 0), NO_ERROR);
    // One port serves the whole table, so that duplicates and the clash between http and https can
    // arise.
    std::string port = std::to_string(FreePort());
    struct CCase {
        std::string m_Prefix;
        ULONG m_Result;
    };
    // The rows run in this order against one group, and accepted prefixes stay registered. The
    // second row fails only because the first succeeded, and "/app/" only because "/App/" came
    // before it, so moving a row can change its result.
    const CCase cases[] = {
        {"http://127.0.0.1:" + port + "/", NO_ERROR},
        {"http://127.0.0.1:" + port + "/", ERROR_ALREADY_EXISTS},
        {"http://127.0.0.1:" + port + "/App/", NO_ERROR},
        {"http://127.0.0.1:" + port + "/app/", ERROR_ALREADY_EXISTS},  // paths are case-insensitive
        {"http://127.0.0.1:" + port + "/app/sub/", NO_ERROR},
        {"http://127.0.0.1:" + port + "/a%20b/", NO_ERROR},
        {"http://127.0.0.1:" + port + "/a b/", ERROR_INVALID_PARAMETER},
        {"https://127.0.0.1:" + port + "/", ERROR_ALREADY_EXISTS},  // the port serves http
        {"HTTPS://127.0.0.1:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:" + port + "/noslash", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:0/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:65536/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:0" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:-1/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:" + port + "/invalid%path/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:" + port + "/a/../b/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:" + port + "//", ERROR_INVALID_PARAMETER},
        {"HTTP://127.0.0.1:" + port + "/", ERROR_INVALID_PARAMETER},
        {"ftp://127.0.0.1:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://0.0.0.0:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://192.:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://[]:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://[::]:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://[::1%2]:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://./:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://" + std::string(256, 'a') + ":" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://user@host:" + port + "/", ERROR_INVALID_PARAMETER},
        {"http://:" + port + "/", ERROR_INVALID_PARAMETER},
        {"trash", ERROR_INVALID_PARAMETER},
    };
    // The prefix is printed with each failure, since many rows expect the same error code.
    for (const CCase& c : cases) {
        std::u16string wide = Wide(c.m_Prefix);
        EXPECT_EQ(HttpAddUrlToUrlGroup(group, wide.c_str(), 0, 0), c.m_Result) << c.m_Prefix;
    }
    // Registered as "/App/" and removed as "/APP/": removal ignores the case of the path just as
    // registration does. The second removal then finds nothing.
    std::u16string known = Wide("http://127.0.0.1:" + port + "/APP/");
    std::u16string unknown = Wide("http://127.0.0.1:" + port + "/other/");
    EXPECT_EQ(HttpRemoveUrlFromUrlGroup(group, known.c_str(), 0), NO_ERROR);
    EXPECT_EQ(HttpRemoveUrlFromUrlGroup(group, known.c_str(), 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(HttpRemoveUrlFromUrlGroup(group, unknown.c_str(), 0), ERROR_FILE_NOT_FOUND);
    // The flag for removing everything goes with a null URL only. Together with a name it is an
    // error and must leave the other prefixes in place.
    EXPECT_EQ(HttpRemoveUrlFromUrlGroup(group, known.c_str(), HTTP_URL_FLAG_REMOVE_ALL), ERROR_INVALID_PARAMETER);
    // Of the four prefixes accepted above, three are still registered at this point.
    EXPECT_EQ(HttpRemoveUrlFromUrlGroup(group, nullptr, HTTP_URL_FLAG_REMOVE_ALL), NO_ERROR);
    // Every prefix is gone, so registering the first again works.
    std::u16string first = Wide(cases[0].m_Prefix);
    EXPECT_EQ(HttpAddUrlToUrlGroup(group, first.c_str(), 0, 0), NO_ERROR);
    // The group is closed with a prefix still in it, and this has to succeed. Then the session and
    // the API follow, in the reverse order of their creation.
    EXPECT_EQ(HttpCloseUrlGroup(group), NO_ERROR);
    EXPECT_EQ(HttpCloseServerSession(session), NO_ERROR);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
}

TEST(HttpUrl, PortsHeldElsewhereAndPrivilegedPortsAreRefused) {
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
    HTTP_SERVER_SESSION_ID session = 0;
    HTTP_URL_GROUP_ID group = 0;
    ASSERT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0), NO_ERROR);
    ASSERT_EQ(HttpCreateUrlGroup(session, &group, 0), NO_ERROR);

    // Someone else's listening socket on the port.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at the bind, and getsockname reads it
    // back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening matters and not just the bind: Linux lets sockets with SO_REUSEADDR share a port
    // as long as none of them listens.
    ASSERT_EQ(::listen(other, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));
    for (std::string host : {"127.0.0.1", "localhost", "+", "*", "name.test"}) {
        std::u16string prefix = Wide("http://" + host + ":" + port + "/");
        EXPECT_EQ(HttpAddUrlToUrlGroup(group, prefix.c_str(), 0, 0), ERROR_SHARING_VIOLATION) << host;
    }
    ::close(other);
    // Once the other socket is closed the same port registers, which shows that the refused
    // attempts left nothing behind.
    std::u16string prefix = Wide("http://localhost:" + port + "/");
    EXPECT_EQ(HttpAddUrlToUrlGroup(group, prefix.c_str(), 0, 0), NO_ERROR);

    // A port below 1024 needs the right to bind it.
    int unprivilegedStart = 1024;
    // Linux lets an administrator move the limit. If the file is absent or does not hold a number,
    // the usual 1024 stands.
    if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        if (std::fscanf(file, "%d", &unprivilegedStart) != 1) unprivilegedStart = 1024;
        std::fclose(file);
    }
    // Port 81 is refused only to a process that is not root, and only if the limit lies above 81.
    // With a limit of 1024 the check runs; with a limit of 0 anyone may bind the port, so it is
    // skipped.
    if (::geteuid() != 0 && unprivilegedStart > 81) {
        std::u16string privileged = Wide("http://127.0.0.1:81/");
        EXPECT_EQ(HttpAddUrlToUrlGroup(group, privileged.c_str(), 0, 0), ERROR_ACCESS_DENIED);
    }
    // The group is still open here and still has a prefix, and closing the session has to succeed
    // all the same.
    EXPECT_EQ(HttpCloseServerSession(session), NO_ERROR);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
}

TEST(HttpUrl, RequestsGoToTheBestPrefixByHostCategoryThenLongestPath) {
    // The number beside each prefix is its place in the list, and the echo reports it as
    // "context", which tells the test which prefix won.
    CQueueServer server({"http://+:{port}/strong/",             // 1
                         "http://adatum.test:{port}/",          // 2
                         "http://adatum.test:{port}/dir/sna/",  // 3
                         "http://127.0.0.1:{port}/ip/",         // 4
                         "http://*:{port}/"});                  // 5
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    struct CCase {
        const char* m_Host;
        const char* m_Target;
        const char* m_Context;
    };
    // The host decides first: "+", then a name, then an address, then "*". The length of the path
    // counts only among prefixes of the same kind. "/dir/sna/x" on adatum.test fits prefixes 2, 3
    // and 5; the name beats "*", and 3 has the longer path. The port in "ADATUM.test:1" is not the
    // server's and does not keep the name from matching.
    const CCase cases[] = {
        {"adatum.test", "/strong/x", "1"},       // the strong wildcard comes first
        {"adatum.test", "/STRONG", "1"},         // case-insensitive, without the trailing slash
        {"adatum.test", "/a/../strong/x", "1"},  // routed on the cooked path
        {"adatum.test", "/strongest", "2"},      // whole segments only
        {"adatum.test", "/dir/app.htm", "2"},
        {"ADATUM.test:1", "/dir/sna/x", "3"},  // longest path within the category
        {"adatum.test", "/dir%2Fsna/x", "3"},
        {"other.test", "/ip/x", "4"},  // by the address the request came to
        {"other.test", "/file", "5"},
        {"other.test", "/", "5"},
    };
    for (const CCase& c : cases) {
        CResponse response = Get(server.Port(), c.m_Target, c.m_Host);
        EXPECT_EQ(response.m_Status, 200) << c.m_Host << c.m_Target;
        EXPECT_EQ(Field(response.m_Body, "context"), c.m_Context) << c.m_Host << c.m_Target;
    }
}

TEST(HttpUrl, UnmatchedHostsAndPathsGetTheLayersPages) {
    // The two prefixes share a port but not a host, so a request can fail on the host or on the
    // path, and the two failures have different answers.
    CQueueServer server({"http://localhost:{port}/app/", "http://127.0.0.2:{port}/"});
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    EXPECT_EQ(Get(server.Port(), "/app/x", "localhost").m_Status, 200);
    // The host is known and only the path fits no prefix, so the answer is 404. Below, no prefix
    // fits the host at all, and that gives 400 even though "/app/x" is a path that exists under
    // localhost.
    CResponse missing = Get(server.Port(), "/other", "localhost");
    EXPECT_EQ(missing.m_Status, 404);
    EXPECT_NE(missing.m_Body.find("HTTP Error 404. The requested resource is not found."), std::string::npos);
    EXPECT_EQ(missing.Header("connection"), "close");
    CResponse unknown = Get(server.Port(), "/app/x", "elsewhere.test");
    EXPECT_EQ(unknown.m_Status, 400);
    EXPECT_NE(unknown.m_Body.find("Bad Request - Invalid Hostname"), std::string::npos);
    // The page's stated length has to match the bytes that arrived.
    EXPECT_EQ(unknown.Header("content-length"), std::to_string(unknown.m_Body.size()));
    EXPECT_EQ(unknown.Header("content-type"), "text/html; charset=us-ascii");
    // The IP-bound prefix matches any host name, for requests to that address.
    CClient client(server.Port(), "127.0.0.2");
    ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: anything.test\r\n\r\n"));
    CResponse bound;
    ASSERT_TRUE(client.Read(bound));
    EXPECT_EQ(Field(bound.m_Body, "context"), "2");
}

TEST(HttpUrl, AGroupWithoutAQueueAnswers503) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    HTTP_BINDING_INFO binding{};
    // Setting a binding with Present at 0 detaches the queue while the prefixes stay registered.
    // The request is still routed to the group, so the answer is 503 and not 404. Serve is not
    // called, as no request is to reach an application.
    binding.Flags.Present = 0;
    ASSERT_EQ(HttpSetUrlGroupProperty(server.Group(), HttpServerBindingProperty, &binding, sizeof binding), NO_ERROR);
    EXPECT_EQ(Get(server.Port(), "/", "h.test").m_Status, 503);
}

TEST(HttpUrl, TheCookedUrlIsCanonicalOrTheRequestIsRefused) {
    CQueueServer server({"http://+:{port}/"});
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    struct CCase {
        std::string m_Target;
        int m_Status;
        std::string m_Path;
        // "(null)" means that the target had no query at all, while "?" alone is a query that is
        // present but empty. The refused rows leave path and query blank, and the loop does not
        // compare them.
        std::string m_Query;
    };
    // These two strings sit exactly on the limits: a segment of 260 characters passes and one of
    // 261 is refused, and 255 segments pass while 256 are refused.
    const std::string segment260(260, 's');
    std::string segments255;
    for (int i = 0; i < 255; ++i) segments255 += "/s";
    // Escapes are decoded once, so "/%252F" ends as "/%2F". Repeated slashes merge before ".." is
    // applied: "/base/call//../ball" becomes "/base/call/../ball" and then "/base/ball". A ".." at
    // the root is dropped. In the query "%41" stays as written, yet a malformed escape there still
    // refuses the request. Characters beyond ASCII are shown as UTF-16 units, so the four bytes F0
    // A4 AD A2, U+24B62, appear as the pair D852 DF62.
    const CCase cases[] = {
        {"/", 200, "/", "(null)"},
        {"/a/b/../c", 200, "/a/c", "(null)"},
        {"/a/b/./c", 200, "/a/b/c", "(null)"},
        {"/a/b/%2E%2E/c", 200, "/a/c", "(null)"},
        {"/a/b/%2e/c", 200, "/a/b/c", "(null)"},
        {"/base/call//../ball", 200, "/base/ball", "(null)"},
        {"/../x", 200, "/x", "(null)"},
        {"/..%2f..%2fetc", 200, "/etc", "(null)"},
        {"/a/..", 200, "/", "(null)"},
        {"/a/b/..", 200, "/a/", "(null)"},
        {"/a/b/", 200, "/a/b/", "(null)"},
        {"/a//b///c", 200, "/a/b/c", "(null)"},
        {"/a\\b", 200, "/a/b", "(null)"},
        {"/a%5Cb", 200, "/a/b", "(null)"},
        {"/a%2Fb", 200, "/a/b", "(null)"},
        {"/%252F", 200, "/%2F", "(null)"},
        {"/my%20file.txt", 200, "/my file.txt", "(null)"},
        {"/%D0%A4", 200, "/\\u0424", "(null)"},
        {"/%d0%a4", 200, "/\\u0424", "(null)"},
        {"/%F0%A4%AD%A2", 200, "/\\uD852\\uDF62", "(null)"},
        {"/\xD0\xA4", 200, "/\\u0424", "(null)"},
        {"/%C0%AF", 200, "/\\u00C0\\u00AF", "(null)"},  // not UTF-8: Windows-1252, never '/'
        {"/\xE1", 200, "/\\u00E1", "(null)"},
        {"/%F0%8F%8F%BF", 400, "", ""},  // neither UTF-8 nor Windows-1252
        {"/%C2%80", 400, "", ""},        // a C1 control
        {"/p?q=%41&r=/s", 200, "/p", "?q=%41&r=/s"},
        {"/p?", 200, "/p", "?"},
        {"/p?x=\xD0\xA4", 200, "/p", "?x=\\u0424"},
        {"http://Other.test:99/x?y", 200, "/x", "?y"},
        {"http://other.test", 200, "/", "(null)"},
        {"/" + segment260, 200, "/" + segment260, "(null)"},
        {"/" + segment260 + "s", 400, "", ""},
        {segments255, 200, segments255, "(null)"},
        {segments255 + "/s", 400, "", ""},
        {"/%", 400, "", ""},
        {"/%2", 400, "", ""},
        {"/%zz", 400, "", ""},
        {"/%%32", 400, "", ""},
        {"/%uD0A4", 400, "", ""},
        {"/%00", 400, "", ""},
        {"/%0d%0a", 400, "", ""},
        {"/%1F", 400, "", ""},
        {"/%7F", 400, "", ""},
        {"/a#b", 400, "", ""},
        {"/p?q=%zz", 400, "", ""},
        {"x/y", 400, "", ""},
        {"*", 400, "", ""},  // only OPTIONS may ask for the server itself
        {"https://h.test/", 400, "", ""},
        {"http://user@h.test/", 400, "", ""},
    };
    for (const CCase& c : cases) {
        CResponse response = Get(server.Port(), c.m_Target, "h.test");
        EXPECT_EQ(response.m_Status, c.m_Status) << c.m_Target;
        if (c.m_Status != 200) {
            // A refused target must get the layer's own page, so the body is checked as well as
            // the status. There is no echo to look into, hence the `continue`.
            EXPECT_NE(response.m_Body.find("Bad Request"), std::string::npos) << c.m_Target;
            continue;
        }
        EXPECT_EQ(Field(response.m_Body, "path"), c.m_Path) << c.m_Target;
        EXPECT_EQ(Field(response.m_Body, "query"), c.m_Query) << c.m_Target;
    }
}

TEST(HttpUrl, TheHostComesFromTheTargetTheHostHeaderOrTheLocalAddress) {
    CQueueServer server({"http://+:{port}/"});
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    std::string port = std::to_string(server.Port());
    // The name is put in lower case, and the port comes from the Host header even though the
    // server listens on another. Without a port in the header, the next check expects the server's
    // own.
    EXPECT_EQ(Field(Get(server.Port(), "/x", "Name.Test:81").m_Body, "full"), "http://name.test:81/x");
    EXPECT_EQ(Field(Get(server.Port(), "/x", "name.test").m_Body, "full"), "http://name.test:" + port + "/x");
    // An IPv6 address is rewritten in its shortest form, so "0:0::1" becomes "::1", and the
    // brackets stay.
    EXPECT_EQ(Field(Get(server.Port(), "/x", "[0:0::1]:5").m_Body, "full"), "http://[::1]:5/x");
    // With an absolute target, the host and port in it win over the Host header.
    EXPECT_EQ(Field(Get(server.Port(), "http://target.test:7/x", "header.test").m_Body, "full"),
              "http://target.test:7/x");
    // For "*" the raw URL stays as sent while the cooked path becomes "/". With GET the same
    // target is refused.
    CResponse options = Get(server.Port(), "*", "h.test", "OPTIONS");
    EXPECT_EQ(options.m_Status, 200);
    EXPECT_EQ(Field(options.m_Body, "raw"), "*");
    EXPECT_EQ(Field(options.m_Body, "path"), "/");
    // HTTP/1.0 may leave Host out: the local address names the server.
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /old HTTP/1.0\r\n\r\n"));
    CResponse old;
    ASSERT_TRUE(client.Read(old));
    // The port in the URL is the server's own here as well, since the request named none.
    EXPECT_EQ(Field(old.m_Body, "full"), "http://127.0.0.1:" + port + "/old");
    EXPECT_EQ(Field(old.m_Body, "version"), "1.0");
    // Apart from the empty one, the entries break the host in different ways: a space, a slash,
    // user information, a port above 65535, a port that is no number, an unclosed bracket and an
    // empty label.
    for (const char* bad : {"", "a b", "h/p", "u@h", "h:99999", "h:x", "[::1", "a..b"}) {
        CResponse response = Get(server.Port(), "/", std::string(bad).empty() ? "" : bad);
        // Get leaves the header out for an empty host, which is a different request from a header
        // without a value. So the empty entry sends its own bytes, and that answer replaces the
        // first one before the checks.
        if (std::string(bad).empty()) {
            // "Host:" with nothing after it.
            CClient empty(server.Port());
            ASSERT_TRUE(empty.Send("GET / HTTP/1.1\r\nHost:\r\n\r\n"));
            ASSERT_TRUE(empty.Read(response));
        }
        EXPECT_EQ(response.m_Status, 400) << bad;
        EXPECT_NE(response.m_Body.find("Invalid Hostname"), std::string::npos) << bad;
    }
}
