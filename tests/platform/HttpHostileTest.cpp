// Hostile and malformed requests on a raw socket: what status comes back and
// whether the connection survives it. Framing attacks must never reach the
// application as a second request.
#include "HttpTestSupport.h"

using namespace HttpTest;

namespace {

// One request, sent on a connection of its own, and what must come back.
struct CCase {
    const char* m_Name;
    // A std::string and not a C string, because some cases carry a NUL byte.
    std::string m_Bytes;
    int m_Status;             // the one response expected
    bool m_Closed;            // the connection ends after it
    // The value is compared as a prefix of the echoed field; an empty string skips the check.
    std::string m_Body = {};  // for 200: a field of the echo, "name=value"
};

// Each header line passed in must bring its own CRLF, as only the empty line that ends the head is
// added here. The body is appended untouched and no length is computed for it, so a case can make
// the framing headers disagree with the bytes that follow.
std::string H(const std::string& headers, const std::string& body = "") {
    return "POST / HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

}  // namespace

TEST(HttpHostile, MalformedAndSmugglingRequestsGetAClearAnswer) {
    // The "+" host accepts whatever host a request names, so cases using h or a.test all reach the
    // same queue and a 400 comes from the request's form, not from a missing route.
    CQueueServer server({"http://+:{port}/"});
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo, 2);
    const std::string huge(70000, 'v');
    std::string manyHeaders;
    // A line is at most 99 bytes, so 300 of them come to about 30 KB, which must be accepted. The
    // 1500 lines below come to about 149 KB, which must be refused.
    for (int i = 0; i < 300; ++i) manyHeaders += "X-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
    std::string tooManyHeaders;
    for (int i = 0; i < 1500; ++i) tooManyHeaders += "X-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
    // Text with a NUL byte is given an explicit length, as "X: a\0b\r\n" with 8, since a plain
    // literal would end at the NUL. The literal after \x0b is split because the c of "chunked" is
    // a hex digit and would join the escape. The overflowing Content-Length is 2 to the 64th, one
    // more than 64 bits hold, and the overflowing chunk size has 17 hex digits, or 68 bits. The
    // desync body is exactly 28 bytes: 17 for its request line, 9 for Host and 2 for the empty
    // line.
    const CCase cases[] = {
        // Framing (RFC 9112 section 6).
        {"TE.CL", H("Content-Length: 6\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\nG"), 400, true},
        {"CL.TE", H("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", "5c\r\nGPOST / HTTP/1.1\r\n\r\n0\r\n\r\n"),
         400, true},
        {"differing CL lines", H("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), 400, true},
        {"differing CL list", H("Content-Length: 5, 6\r\n", "hello!"), 400, true},
        {"identical CL lines", H("Content-Length: 1\r\nContent-Length: 1\r\n", "a"), 200, false, "body=a"},
        {"CL -1", H("Content-Length: -1\r\n"), 400, true},
        {"CL +5", H("Content-Length: +5\r\n", "hello"), 400, true},
        {"CL 0x5", H("Content-Length: 0x5\r\n", "hello"), 400, true},
        {"CL 5 5", H("Content-Length: 5 5\r\n", "hello"), 400, true},
        {"CL abc", H("Content-Length: abc\r\n"), 400, true},
        {"CL empty", H("Content-Length:\r\n"), 400, true},
        {"CL VT", H("Content-Length: 5\x0b\r\n", "hello"), 400, true},
        {"CL overflow", H("Content-Length: 18446744073709551616\r\n"), 400, true},
        {"TE garbage", H("Transfer-Encoding: garbage\r\n"), 501, true},
        {"TE xchunked", H("Transfer-Encoding: xchunked\r\n"), 501, true},
        {"TE identity", H("Transfer-Encoding: identity\r\n"), 501, true},
        {"TE twice", H("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400, true},
        {"TE chunked, chunked", H("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400, true},
        {"TE chunked, gzip", H("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), 400, true},
        {"TE gzip only", H("Transfer-Encoding: gzip\r\n"), 400, true},
        {"TE gzip, chunked", H("Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 200, false,
         "body=abc"},
        {"TE space before colon", H("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"), 400, true},
        {"TE VT",
         H("Transfer-Encoding:\x0b"
           "chunked\r\n",
           "0\r\n\r\n"),
         400, true},
        {"TE FF", H("Transfer-Encoding: chunked\x0c\r\n", "0\r\n\r\n"), 400, true},
        {"TE tab and case", H("Transfer-encoding:\tChunked\r\n", "1\r\nz\r\n0\r\n\r\n"), 200, false, "body=z"},
        {"HTTP/1.0 with TE and CL", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
         400, true},
        {"obs-fold", H("X-A: a\r\n b\r\n"), 400, true},
        {"obs-fold of TE", H("Transfer-Encoding:\r\n chunked\r\n", "0\r\n\r\n"), 400, true},
        {"whitespace-led first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400, true},
        {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\n", 400, true},
        {"bare CR in a value", H("X: a\rb\r\n"), 400, true},
        {"NUL in a value", H(std::string("X: a\0b\r\n", 8)), 400, true},
        {"BEL in a value", H("X: test\x07\r\n"), 400, true},
        {"DEL in a value", H("X: test\x7f\r\n"), 400, true},
        {"brackets in a name", H("X-Invalid[]: t\r\n"), 400, true},
        {"parenthesis name", H("(: x\r\n"), 400, true},
        {"NUL name", H(std::string("\0:v\r\n", 5)), 400, true},
        {"space in a name", H("Bad Name: x\r\n"), 400, true},
        {"no colon", H("NoColon\r\n"), 400, true},
        {"empty name", H(": x\r\n"), 400, true},
        {"non-ASCII name", H("X-\xC3\xA9: x\r\n"), 400, true},
        // Host (RFC 9112 section 3.2).
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, true},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        {"Host list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400, true},
        {"Host with path", "GET / HTTP/1.1\r\nHost: h/p\r\n\r\n", 400, true},
        {"Host with user", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", 400, true},
        {"Host port too big", "GET / HTTP/1.1\r\nHost: h:99999\r\n\r\n", 400, true},
        {"absolute form wins", "GET http://a.test/x HTTP/1.1\r\nHost: b.test\r\n\r\n", 200, false,
         "full=http://a.test:"},
        // Request line (RFC 9112 sections 2 and 3).
        {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"tab separator", "GET /\tHTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"no version", "GET / \r\nHost: h\r\n\r\n", 400, true},
        {"HTTP/0.9", "GET /\r\n\r\n", 400, true},
        {"no spaces", "NoSpaces\r\n\r\n", 400, true},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"leading empty lines", "\r\n\r\nGET /lead HTTP/1.1\r\nHost: h\r\n\r\n", 200, false, "path=/lead"},
        {"HTTP/1.1.1", "GET / HTTP/1.1.1\r\nHost: h\r\n\r\n", 400, true},
        {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"HTTP/01.1", "GET / HTTP/01.1\r\nHost: h\r\n\r\n", 400, true},
        {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400, true},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 400, true},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, true},
        {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", 505, true},
        {"separator in method", "G@T / HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"NUL in method", std::string("GET\0 / HTTP/1.1\r\nHost: h\r\n\r\n", 29), 400, true},
        {"10000-byte method", std::string(10000, 'M') + " / HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\n\r\n", 200, false, "unknown-verb=get"},
        {"control in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"fragment", "GET /a#b HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        {"CONNECT authority", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        // Sizes.
        {"70 KB header", "GET / HTTP/1.1\r\nHost: h\r\nX: " + huge + "\r\n\r\n", 400, true},
        {"300 headers", "GET / HTTP/1.1\r\nHost: h\r\n" + manyHeaders + "\r\n", 200, false,
         "X-299=" + std::string(90, 'v')},
        {"150 KB of headers", "GET / HTTP/1.1\r\nHost: h\r\n" + tooManyHeaders + "\r\n", 400, true},
        {"70 KB URL", "GET /" + huge + " HTTP/1.1\r\nHost: h\r\n\r\n", 414, true},
        {"300-character segment", "GET /" + std::string(300, 's') + " HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
        // Chunk framing (RFC 9112 section 7.1).
        {"chunk size Z", H("Transfer-Encoding: chunked\r\n", "Z\r\n\r\n"), 400, true},
        {"chunk size 0x5", H("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"), 400, true},
        {"chunk size -1", H("Transfer-Encoding: chunked\r\n", "-1\r\n\r\n"), 400, true},
        {"chunk size space first", H("Transfer-Encoding: chunked\r\n", " 5\r\nhello\r\n0\r\n\r\n"), 400, true},
        {"chunk size space after", H("Transfer-Encoding: chunked\r\n", "5 \r\nhello\r\n0\r\n\r\n"), 400, true},
        {"chunk size 5_0", H("Transfer-Encoding: chunked\r\n", "5_0\r\nhello\r\n0\r\n\r\n"), 400, true},
        {"chunk size +5", H("Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n"), 400, true},
        {"chunk size overflow", H("Transfer-Encoding: chunked\r\n", "FFFFFFFFFFFFFFFFF\r\n"), 400, true},
        {"chunk without CRLF", H("Transfer-Encoding: chunked\r\n", "5\r\nhelloX0\r\n\r\n"), 400, true},
        {"empty extension", H("Transfer-Encoding: chunked\r\n", "5;\r\nhello\r\n0\r\n\r\n"), 400, true},
        // Lengths and expectations (RFC 9112 section 6.3, RFC 9110 section 10.1.1).
        {"POST without length", H(""), 200, false, "body-length=(absent)"},
        {"unknown expectation", H("Expect: foo\r\nContent-Length: 1\r\n", "z"), 200, false, "body=z"},
        // A body that looks like a request is body.
        {"GET body desync", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 28\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n",
         200, false, "body=GET /x HTTP/1.1"},
    };
    for (const CCase& c : cases) {
        // A new connection for each case, so bytes left over from one cannot colour the next.
        CClient client(server.Port());
        ASSERT_TRUE(client.Send(c.m_Bytes)) << c.m_Name;
        CResponse response;
        ASSERT_TRUE(client.Read(response)) << c.m_Name;
        EXPECT_EQ(response.m_Status, c.m_Status) << c.m_Name;
        if (!c.m_Body.empty()) {
            std::size_t equals = c.m_Body.find('=');
            std::string field = Field(response.m_Body, c.m_Body.substr(0, equals));
            EXPECT_EQ(field.substr(0, c.m_Body.size() - equals - 1), c.m_Body.substr(equals + 1)) << c.m_Name;
        }
        if (c.m_Closed) {
            EXPECT_EQ(response.Header("connection"), "close") << c.m_Name;
            // ReadsEnd collects everything up to the close, so the empty Pending afterwards shows
            // that no second response followed the refusal.
            EXPECT_TRUE(client.ReadsEnd()) << c.m_Name;
            EXPECT_TRUE(client.Pending().empty()) << c.m_Name;
        } else {
            // The connection is intact: the next request is answered, and
            // nothing smuggled came before it.
            ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n")) << c.m_Name;
            // Responses come in order, so an answer to anything left in the earlier bytes would be
            // read here in place of the one for /after.
            ASSERT_TRUE(client.Read(response)) << c.m_Name;
            EXPECT_EQ(Field(response.m_Body, "path"), "/after") << c.m_Name;
        }
    }
}

// The running hash is a parameter, so the caller supplies the starting value. Each byte is
// lower-cased, mixed in by XOR and then multiplied, with the product wrapping at 32 bits.
// Lower-casing makes names that differ only in case hash alike, as header names are compared
// without regard to case.
std::uint32_t Fnv1a(std::uint32_t hash, const std::string& text) {
    for (char c : text) {
        hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        hash *= 16777619u;
    }
    return hash;
}

// Header names whose 32-bit FNV-1a hashes (of the lower-case name) are all
// equal: each position holds one of two blocks that lead from the same hash
// to the same next one (found by a birthday search), so the ten pairs give
// 1024 names.
std::vector<std::string> CollidingNames() {
    // Swapping one block for its partner leaves the hash after that position unchanged, so the
    // choices are independent of each other. The blocks depend on the hash they start from:
    // changing the "X-" prefix, the order of the pairs or a single letter breaks the collisions.
    static const char* const kPairs[][2] = {
        {"jxpupwbw", "xzvivjku"}, {"soqrzdhl", "jzikvprm"}, {"covgehgs", "phllanpo"}, {"dkrlrmnt", "qpfncmra"},
        {"fbmqfdzr", "qblxfgki"}, {"qzpaqsgj", "jbhysnev"}, {"rcmuvvvx", "mndzplww"}, {"gbpziqme", "bbecsvqm"},
        {"apglocrt", "fbrqgwba"}, {"yzxdliix", "gkfibdyw"},
    };
    std::vector<std::string> names;
    // The ten low bits of choice pick one block for each position. Choice 5, binary 101, takes the
    // second block at positions 0 and 2 and the first block everywhere else, so no two choices
    // build the same name.
    for (std::uint32_t choice = 0; choice < 1024; ++choice) {
        std::string name = "X-";
        for (std::uint32_t position = 0; position < 10; ++position) name += kPairs[position][(choice >> position) & 1];
        names.push_back(name);
    }
    return names;
}

TEST(HttpHostile, CollidingHeaderNamesAreGroupedAndTheirNumberIsBounded) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    const std::vector<std::string> names = CollidingNames();
    // Checks the table itself first: without a real collision the rest of the test would pass or
    // fail for the wrong reason.
    for (const std::string& name : names) ASSERT_EQ(Fnv1a(2166136261u, name), Fnv1a(2166136261u, names[0]));

    // Within the bound: every name arrives once, with its own value, and a
    // name sent twice (in another case) has its lines joined.
    std::string head = "GET /few HTTP/1.1\r\nHost: h\r\n";
    // A quarter of the 1024 names, each with its index as the value, so a mix-up between colliding
    // names shows as a wrong number.
    for (std::size_t i = 0; i < 256; ++i) head += names[i] + ": v" + std::to_string(i) + "\r\n";
    // The upper-case copy of name 7 differs in bytes but is the same header, so it must join the
    // existing entry and not become a 257th name.
    std::string shouted = names[7];
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    head += shouted + ": again\r\n\r\n";
    CClient few(server.Port());
    ASSERT_TRUE(few.Send(head));
    CResponse response;
    ASSERT_TRUE(few.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    for (std::size_t i = 0; i < 256; ++i)
        EXPECT_EQ(Field(response.m_Body, names[i]), i == 7 ? "v7, again" : "v" + std::to_string(i)) << names[i];
    // In order of first appearance.
    EXPECT_LT(response.m_Body.find(names[0] + "="), response.m_Body.find(names[255] + "="));

    // Beyond it: a clear 400, and the connection ends.
    head = "GET /many HTTP/1.1\r\nHost: h\r\n";
    // All 1024 names, four times the number accepted above, with one-letter values that keep a
    // line at 87 bytes and the whole head near 89 KB.
    for (const std::string& name : names) head += name + ": v\r\n";
    head += "\r\n";
    CClient many(server.Port());
    ASSERT_TRUE(many.Send(head));
    ASSERT_TRUE(many.Read(response));
    EXPECT_EQ(response.m_Status, 400);
    // The body text is checked too, because a malformed head also gets a 400.
    EXPECT_NE(response.m_Body.find("Request Too Long"), std::string::npos);
    EXPECT_TRUE(many.ReadsEnd());
}

TEST(HttpHostile, PipelinedRequestsAreAnsweredInOrderOneAtATime) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    // inHands counts the handlers now holding a request, and most keeps the highest count seen.
    // They are atomic because four application threads run the handler.
    std::atomic<int> inHands{0};
    std::atomic<int> most{0};
    server.Serve(
        [&](HANDLE queue, const HTTP_REQUEST& request) {
            int now = ++inHands;
            if (now > most) most = now;
            // Holding each request for a moment gives a second one time to reach another thread,
            // if the layer were to hand it out early.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Counted down before Echo, since Echo sends the response and the next request may be
            // delivered to another thread before this one returns. Counting down afterwards could
            // show 2 with a correct server.
            --inHands;
            Echo(queue, request);
        },
        4);
    CClient client(server.Port());
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    // The body "xyz" runs straight into the next request line, so only Content-Length: 3 separates
    // the two. One byte too many or too few would spoil the request for /last.
    burst += "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyzGET /last HTTP/1.1\r\nHost: h\r\n\r\n";
    // The whole burst goes out before any response is read, so the requests wait behind each other
    // on the connection.
    ASSERT_TRUE(client.Send(burst));
    for (int i = 0; i < 20; ++i) {
        CResponse response;
        ASSERT_TRUE(client.Read(response));
        EXPECT_EQ(Field(response.m_Body, "path"), "/" + std::to_string(i));
    }
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(Field(response.m_Body, "body"), "xyz");
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(Field(response.m_Body, "path"), "/last");
    // One connection never has two requests in the application's hands.
    EXPECT_EQ(most.load(), 1);
}

TEST(HttpHostile, SlowHeadersAndIdleConnectionsAreDropped) {
    // Declared before the server, because the settings are read while the server's constructor
    // runs.
    CEnvironment environment({{"TESSALOOM_HTTP_HEADER_WAIT_SECONDS", "0.3"}, {"TESSALOOM_HTTP_IDLE_SECONDS", "0.3"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    CClient slow(server.Port());
    // Stops in the middle of a header name, so the head can never be complete and only the time
    // limit can end the connection.
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHo"));
    EXPECT_TRUE(slow.ReadsEnd());
    // The connection is dropped without a response.
    EXPECT_TRUE(slow.Pending().empty());

    // Empty lines do not keep a connection alive.
    CClient blank(server.Port());
    bool ended = false;
    // At most 400 rounds of 25 ms, about 10 seconds. The poll both paces the empty lines, far more
    // often than the 0.3 second limit, and notices the server's close through POLLRDHUP. The
    // result of Send is ignored, as it may fail once the server has gone.
    for (int i = 0; i < 400 && !ended; ++i) {
        blank.Send("\r\n");
        pollfd probe{blank.Fd(), POLLRDHUP, 0};
        ended = ::poll(&probe, 1, 25) == 1;
    }
    EXPECT_TRUE(ended);

    CClient idle(server.Port());
    ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(idle.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    // Here a request was answered first, so the close comes from waiting for a next one that never
    // arrives.
    EXPECT_TRUE(idle.ReadsEnd());
}

TEST(HttpHostile, AFullQueueAnswers503AndCloses) {
    CEnvironment environment({{"TESSALOOM_HTTP_QUEUE_LENGTH", "2"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<CClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    // Nothing takes requests yet: three of five find the queue full.
    int refused = 0;
    // Which clients are refused is not fixed by the order they connected in, so the loop records
    // it for each client.
    std::vector<bool> answered(clients.size(), false);
    while (refused < 3) {
        std::vector<pollfd> fds;
        for (const auto& client : clients) fds.push_back({client->Fd(), POLLIN, 0});
        // A refused client has been closed by the server and stays readable, so later polls report
        // it again; the answered flag keeps it from being read and counted twice. The 20 second
        // limit fails the test if fewer than three refusals come.
        ASSERT_GT(::poll(fds.data(), fds.size(), 20000), 0);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0 || answered[i]) continue;
            CResponse response;
            ASSERT_TRUE(clients[i]->Read(response));
            EXPECT_EQ(response.m_Status, 503);
            EXPECT_NE(response.m_Body.find("Service Unavailable"), std::string::npos);
            EXPECT_TRUE(clients[i]->ReadsEnd());
            answered[i] = true;
            ++refused;
        }
    }
    // With a thread now receiving, the two requests that had a place in the queue must still be
    // answered.
    server.Serve(Echo);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (answered[i]) continue;
        CResponse response;
        ASSERT_TRUE(clients[i]->Read(response));
        EXPECT_EQ(response.m_Status, 200);
    }
}

namespace {

// What became of a client: answered with a status, refused (ended with
// nothing), or still held open by the server.
struct COutcome {
    // At most one of the three is set. All stay at their defaults when the connection ended
    // partway through a response, which the tests then count as neither an answer nor a refusal.
    int m_Status = 0;
    bool m_Refused = false;
    bool m_Held = false;
};

COutcome OutcomeOf(CClient& client) {
    COutcome outcome;
    pollfd wait{client.Fd(), POLLIN | POLLRDHUP, 0};
    // Silence for 300 ms is taken as held open; a response or a close wakes the poll sooner.
    if (::poll(&wait, 1, 300) == 0) {
        outcome.m_Held = true;
        return outcome;
    }
    CResponse response;
    if (client.Read(response))
        outcome.m_Status = response.m_Status;
    else
        outcome.m_Refused = client.Pending().empty();
    // Read fails both for a connection that ended with nothing and for one that broke off within a
    // response; only the first, with no bytes pending, is a refusal.
    return outcome;
}

// The status a new connection gets once the server serves again: the
// connections that went free are let go by the I/O threads a moment later.
int StatusWhenServedAgain(CQueueServer& server) {
    // Up to 100 attempts, each on a new connection, with 10 ms between them. The result is the
    // last status received, or 0 if no attempt was answered, so a failing test shows what the
    // server kept saying.
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        CClient again(server.Port());
        again.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        CResponse response;
        if (again.Read(response)) status = response.m_Status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

}  // namespace

TEST(HttpHostile, ConnectionsBeyondTheLimitAreRefusedAtOnce) {
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_CONNECTIONS", "3"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    std::vector<std::unique_ptr<CClient>> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(std::make_unique<CClient>(server.Port()));
        ASSERT_TRUE(kept.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        CResponse response;
        // Waiting for the response makes sure this connection is established and counted before
        // the next one is opened.
        ASSERT_TRUE(kept.back()->Read(response));
    }
    CClient fourth(server.Port());
    // The result is ignored because a refused connection may already be closed when the bytes are
    // sent.
    fourth.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    COutcome outcome = OutcomeOf(fourth);
    EXPECT_TRUE(outcome.m_Refused);
    // Once one goes, a new one is served.
    kept.front()->Reset();
    // The erased client has closed its socket already; the other two stay open, so the new
    // connection needs the place that was freed.
    kept.erase(kept.begin());
    EXPECT_EQ(StatusWhenServedAgain(server), 200);
}

TEST(HttpHostile, UnfinishedHeadsHoldBoundedMemoryTogether) {
    // 1 MiB for all unfinished requests; each head below grows its buffer to
    // more than 100 KB.
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_PENDING_BYTES", "1048576"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    // There is no CRLF after the value, so the head never ends and the server has to keep all
    // 100028 bytes while it waits for more.
    const std::string partial = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100000, 'v');
    std::vector<std::unique_ptr<CClient>> clients;
    int held = 0;
    int turnedAway = 0;
    for (int i = 0; i < 16; ++i) {
        // The clients stay in the vector, so the memory of those held so far remains in use while
        // later ones arrive.
        clients.push_back(std::make_unique<CClient>(server.Port()));
        clients.back()->Send(partial);
        COutcome outcome = OutcomeOf(*clients.back());
        if (outcome.m_Held) {
            ++held;
        } else {
            ++turnedAway;
            // Busy, not malformed: 503, or refused before anything was read.
            EXPECT_TRUE(outcome.m_Refused || outcome.m_Status == 503) << outcome.m_Status;
        }
    }
    // Ten heads of 100028 bytes would just fit into 1048576 if only their bytes counted, so a
    // bound of 9 also expects the buffers to be charged at their grown size. Of 16 clients, at
    // most 9 held leaves at least 7 turned away.
    EXPECT_LE(held, 9);
    EXPECT_GE(turnedAway, 7);
    // Their memory returns when they go, and the server answers again.
    for (auto& client : clients) client->Reset();
    EXPECT_EQ(StatusWhenServedAgain(server), 200);
}
