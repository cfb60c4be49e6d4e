// Request bodies: Content-Length and chunked, "100 Continue", bodies the
// application leaves unread, the entity-body timeout.
#include "HttpTestSupport.h"

#include <map>
#include <mutex>
#include <string>

using namespace HttpTest;

namespace {

std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    // Stepping by 7, which shares no factor with 26, runs through the whole alphabet, and i / 251
    // shifts the letters by one more every 251 bytes. The text starts "ahovc", and index 251 gives
    // 'q' where the plain step would give 'p'. Bytes lost, repeated or swapped in transit are
    // therefore likely to show in a comparison.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

}  // namespace

TEST(HttpBody, ContentLengthAndChunkedBodiesArriveWhole) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<ULONG> last{0};
    std::atomic<bool> more{false};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        // Taken before the body is read, as the flag describes the request at delivery. The
        // handler serves all requests of this test, so both atomics hold the values of the latest
        // one.
        more = (request.Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0;
        ULONG result = 0;
        std::string body = ReadBody(queue, request, &result);
        last = result;
        Answer(queue, request, 200, body);
    });
    CClient client(server.Port());
    // 3 MiB, or 3145728 bytes.
    std::string body = Pattern(3 << 20);
    ASSERT_TRUE(
        client.Send("POST /u HTTP/1.1\r\nHost: h.test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The body goes out on a second thread, so this one is already reading when the echo starts to
    // come back.
    std::thread sender([&] { client.Send(body); });
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    // Joined before the next request, since two threads sending on one socket could mix their
    // bytes.
    sender.join();
    EXPECT_TRUE(more.load());
    EXPECT_EQ(last.load(), ERROR_HANDLE_EOF);
    EXPECT_EQ(response.m_Body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings; the size
    // check before it gives the useful number.
    EXPECT_TRUE(response.m_Body == body);

    // Chunked, with extensions and a trailer, on the same connection.
    ASSERT_TRUE(
        client.Send("POST /c HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5;name=value\r\nhello\r\n1\r\n \r\n6\r\nworld!\r\n0\r\nX-Trailer: t\r\n\r\n"));
    ASSERT_TRUE(client.Read(response));
    // The chunks of 5, 1 and 6 bytes join to these 12; neither the extension nor the trailer may
    // leak into the body.
    EXPECT_EQ(response.m_Body, "hello world!");

    // A larger chunked body, sent in pieces.
    std::string chunked;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 1000 to 1299, so each size line differs from the last, from "3e8" to
        // "513" in hex, and the body comes to 344850 bytes.
        std::string piece = Pattern(1000 + i);
        expected += piece;
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(client.Send("POST /c HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::thread pieces([&] {
        // Cuts every 777 bytes ignore the chunk borders, so a send can end inside a size line, the
        // data or a CRLF. substr shortens the last piece by itself.
        for (std::size_t at = 0; at < chunked.size(); at += 777) client.Send(chunked.substr(at, 777));
    });
    ASSERT_TRUE(client.Read(response));
    pieces.join();
    EXPECT_TRUE(response.m_Body == expected);
    // No Connection header means that an HTTP/1.1 connection stays open, which the next request
    // here relies on.
    EXPECT_FALSE(response.Has("connection"));

    // No body at all: EOF at once, and the flag is clear.
    ASSERT_TRUE(client.Send("POST /e HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    // The handler stores both values before it answers, so once the response is read they belong
    // to this request and not to the chunked one.
    EXPECT_FALSE(more.load());
    EXPECT_EQ(last.load(), ERROR_HANDLE_EOF);
}

TEST(HttpBody, ContinueIsSentWhenTheApplicationFirstAsksForTheBody) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: h.test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    // The client holds its body until it sees the interim response.
    CResponse interim;
    // The interim response is read as a response of its own; the final one needs a second Read
    // after the body is sent.
    ASSERT_TRUE(client.Read(interim));
    EXPECT_EQ(interim.m_Status, 100);
    // The whole head is compared, so an added header line would fail here.
    EXPECT_EQ(interim.m_Head, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("data"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    EXPECT_EQ(Field(response.m_Body, "body"), "data");
}

TEST(HttpBody, AnAnswerWithoutReadingTheBodySendsNoContinueAndCloses) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    // ReadBody is never called, so nothing asks for the body and no interim response is due.
    server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 401, "no"); });
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: h.test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    // This is the first response on the connection, so a 100 sent ahead of it would show up here
    // as the status.
    EXPECT_EQ(response.m_Status, 401);
    // The client may or may not still send its 4 bytes, so the server could not tell where a next
    // request begins.
    EXPECT_EQ(response.Header("connection"), "close");
    EXPECT_TRUE(client.ReadsEnd());
}

TEST(HttpBody, AnUnreadBodyIsDrainedForTheNextRequestUpToTheBound) {
    // Without reading ahead, so that the application answers before the body
    // comes, as it does for a body longer than the read-ahead bound.
    CEnvironment environment({{"TESSALOOM_HTTP_DRAIN_BYTES", "10000"}, {"TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", "0"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve([](HANDLE queue, const HTTP_REQUEST& request) {
        // AbsPathLength counts bytes and a WCHAR takes 2, hence the division. The length is needed
        // because the path is not null-terminated where a query follows.
        std::string path = Narrow(request.CookedUrl.pAbsPath, request.CookedUrl.AbsPathLength / 2);
        Answer(queue, request, 200, path);
    });
    CClient client(server.Port());
    // Within the bound: the same connection serves the next request.
    std::string body = Pattern(9000);
    ASSERT_TRUE(client.Send("POST /first HTTP/1.1\r\nHost: h.test\r\nContent-Length: 9000\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_FALSE(response.Has("connection"));
    // The late body and the next request go out together: the layer must discard exactly 9000
    // bytes to find "GET /second".
    ASSERT_TRUE(client.Send(body + "GET /second HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Body, "/second");
    // Chunked, unread, drained too.
    ASSERT_TRUE(
        client.Send("POST /third HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                    "GET /fourth HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Body, "/third");
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Body, "/fourth");

    // Beyond it: the response says close, and the connection ends.
    CClient large(server.Port());
    // Only 100 bytes are sent, so it is the declared 50000 that exceeds the bound of 10000.
    ASSERT_TRUE(large.Send("POST /large HTTP/1.1\r\nHost: h.test\r\nContent-Length: 50000\r\n\r\n" + Pattern(100)));
    ASSERT_TRUE(large.Read(response));
    EXPECT_EQ(response.m_Body, "/large");
    EXPECT_EQ(response.Header("connection"), "close");
    EXPECT_TRUE(large.ReadsEnd());
}

TEST(HttpBody, ABodyThatStopsArrivingTimesOut) {
    CEnvironment environment(
        {{"TESSALOOM_HTTP_ENTITY_BODY_SECONDS", "0.3"}, {"TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", "100"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<int> delivered{0};
    std::atomic<ULONG> result{0};
    std::atomic<bool> done{false};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        ++delivered;
        ULONG last = 0;
        std::string body = ReadBody(queue, request, &last);
        result = last;
        done = true;
        Answer(queue, request, 200, body);
    });
    // A body within the read-ahead bound never reaches the application
    // while it is incomplete: the layer ends the connection itself.
    CClient small(server.Port());
    // 3 of 10 bytes arrive, and 10 is within the read-ahead bound of 100.
    ASSERT_TRUE(small.Send("POST /x HTTP/1.1\r\nHost: h.test\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(small.ReadsEnd());
    // The connection ends without any response, not even an error status.
    EXPECT_TRUE(small.Pending().empty());
    EXPECT_EQ(delivered.load(), 0);

    // Of a longer one the bound is read first; then the application waits,
    // and its read fails when the body stops.
    CClient large(server.Port());
    // 150 bytes pass the bound of 100, so the request is delivered; ReadBody then waits for the
    // other 850, which never come.
    ASSERT_TRUE(large.Send("POST /x HTTP/1.1\r\nHost: h.test\r\nContent-Length: 1000\r\n\r\n" + Pattern(150)));
    EXPECT_TRUE(large.ReadsEnd());
    EXPECT_TRUE(large.Pending().empty());
    while (!done) std::this_thread::yield();
    // The handler sets done last, so result is final once the loop ends. The count is 1 because
    // the small request never got through.
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(result.load(), ERROR_CONNECTION_INVALID);
}

TEST(HttpBody, ABodyBelowTheMinimumReceiveRateIsCutOffAfterItsGrace) {
    CEnvironment environment({{"TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", "100"},
                              {"TESSALOOM_HTTP_MIN_RECEIVE_RATE", "1000"},
                              {"TESSALOOM_HTTP_RECEIVE_GRACE_SECONDS", "0.5"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<ULONG> result{0};
    std::atomic<bool> done{false};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        ULONG last = 0;
        // The body is dropped and no answer is sent; only the code that ended the reading matters.
        ReadBody(queue, request, &last);
        result = last;
        done = true;
    });
    // A byte every 50 ms never leaves a gap as long as the entity-body time,
    // but arrives at 20 bytes per second.
    CClient client(server.Port());
    // 200 bytes at once exceed the read-ahead bound, so the handler is already reading when the
    // trickle starts. Even with them, half a second brings only about 210 bytes, where 1000 per
    // second would ask for 500.
    ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: h.test\r\nContent-Length: 100000\r\n\r\n" + Pattern(200)));
    // The bound of 2000 rounds, about 100 seconds, only stops the loop if the cut-off never
    // happens.
    for (int i = 0; i < 2000 && !done; ++i) {
        if (!client.Send("z")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done.load());
    EXPECT_EQ(result.load(), ERROR_CONNECTION_INVALID);
    EXPECT_TRUE(client.ReadsEnd());
}

TEST(HttpBody, ABodyIsReadAheadSoItsRequestHoldsNoApplicationThreadWhileItArrives) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<int> delivered{0};
    std::mutex flagsMutex;
    std::map<std::string, bool> more;  // by target, under flagsMutex
    auto moreOf = [&](const std::string& target) {
        std::lock_guard lock(flagsMutex);
        return more.count(target) != 0 && more.at(target);
    };
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        ++delivered;
        {
            std::lock_guard lock(flagsMutex);
            more[std::string(request.pRawUrl, request.RawUrlLength)] =
                (request.Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0;
        }
        std::string body = ReadBody(queue, request, nullptr);
        Answer(queue, request, 200, body);
    });
    // One application thread, and a body that has not arrived: the thread
    // stays free for the next client.
    CClient slow(server.Port());
    ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: h.test\r\nContent-Length: 10\r\n\r\nabc"));
    CClient other(server.Port());
    ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(other.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_FALSE(moreOf("/other"));
    // The rest arrives: the request is delivered whole, flag and all.
    ASSERT_TRUE(slow.Send("defghij"));
    ASSERT_TRUE(slow.Read(response));
    EXPECT_EQ(response.m_Body, "abcdefghij");
    EXPECT_EQ(delivered.load(), 2);
    EXPECT_TRUE(moreOf("/slow"));

    // Chunked, in pieces, with a pipelined request after it.
    ASSERT_TRUE(slow.Send("POST /c HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
    ASSERT_TRUE(other.Send("GET /again HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    ASSERT_TRUE(other.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    ASSERT_TRUE(slow.Send("lo\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    ASSERT_TRUE(slow.Read(response));
    EXPECT_EQ(response.m_Body, "hello");
    EXPECT_TRUE(moreOf("/c"));
    ASSERT_TRUE(slow.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    EXPECT_FALSE(moreOf("/next"));
}

TEST(HttpBody, ChunkedFramingThatCanNeverCompleteIsAnswered400AtOnce) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    const std::string post = "POST /c HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    // More bytes cannot mend any of these: the first three break a line ending, and the last two
    // run past a limit without ending their line.
    const std::pair<const char*, std::string> cases[] = {
        {"bare LF lines", "5\nhello\n0\n\n"},
        {"bare LF after the data", "5\r\nhello\n0\r\n\r\n"},
        {"bare LF in a trailer", "0\r\nX-T: v\n\n"},
        {"chunk extension over the limit", "5;" + std::string(5000, 'e')},
        {"trailers over the head limit", "0\r\n" + std::string(140000, 't')},
    };
    for (const auto& [name, body] : cases) {
        // Each case needs a fresh connection, since the 400 ends the one it came on.
        CClient client(server.Port());
        ASSERT_TRUE(client.Send(post + body)) << name;
        CResponse response;
        ASSERT_TRUE(client.Read(response)) << name;
        EXPECT_EQ(response.m_Status, 400) << name;
        EXPECT_TRUE(client.ReadsEnd()) << name;
    }
}

TEST(HttpBody, FillBufferWaitsForAFullBuffer) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<ULONG> first{0};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        char buffer[10];
        ULONG bytes = 0;
        // The buffer is smaller than the 12-byte body, so the call has to return exactly 10 bytes,
        // although the client's first send carries only 5.
        HttpReceiveRequestEntityBody(queue, request.RequestId, HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER,
                                     buffer, sizeof buffer, &bytes, nullptr);
        first = bytes;
        // The buffer has no terminator, so its length comes from bytes. ReadBody then fetches the
        // remaining "kl".
        Answer(queue, request, 200, std::string(buffer, bytes) + ReadBody(queue, request));
    });
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: h.test\r\nContent-Length: 12\r\n\r\nabcde"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.Send("fghijkl"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(first.load(), 10u);
    EXPECT_EQ(response.m_Body, "abcdefghijkl");
}

// A body taken 2048 bytes at a time is read from the socket in large blocks,
// but a block is memory like any unfinished request's: with the layer's
// limit nearly spent, the body still comes whole, in small reads, and leaves
// room for the next client's head.
TEST(HttpBody, ABodyReadInBlocksKeepsWithinTheLayersMemory) {
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_PENDING_BYTES", "1048576"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<std::size_t> read{0};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        std::string body;
        char buffer[2048];
        ULONG result = NO_ERROR;
        while (result == NO_ERROR) {
            ULONG bytes = 0;
            result = HttpReceiveRequestEntityBody(queue, request.RequestId, 0, buffer, sizeof buffer, &bytes, nullptr);
            body.append(buffer, bytes);
            read = body.size();
        }
        Answer(queue, request, 200, body);
    });
    // Each partial head holds more than 100 KB of the limit.
    const std::string partial = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100000, 'v');
    CClient holder(server.Port());
    ASSERT_TRUE(holder.Send(partial));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    CClient poster(server.Port());
    std::string body = Pattern(3 << 20);
    constexpr std::size_t kFirst = std::size_t{1536} << 10;
    ASSERT_TRUE(poster.Send("POST /u HTTP/1.1\r\nHost: h.test\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body.substr(0, kFirst)));
    for (int i = 0; i < 500 && read.load() < kFirst; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(read.load(), kFirst);

    // Mid-body, a second head still fits beside the first and the body.
    CClient second(server.Port());
    ASSERT_TRUE(second.Send(partial));
    pollfd wait{second.Fd(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&wait, 1, 300), 0) << "the second head was refused";

    ASSERT_TRUE(poster.Send(body.substr(kFirst)));
    CResponse response;
    ASSERT_TRUE(poster.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    EXPECT_TRUE(response.m_Body == body);
}
