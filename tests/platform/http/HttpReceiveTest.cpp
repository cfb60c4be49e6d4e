// HttpReceiveHttpRequest: the record in the caller's buffer, ERROR_MORE_DATA
// and the fetch by id, a client gone in between, shutdown.
#include "HttpTestSupport.h"

using namespace HttpTest;

namespace {

// The 4000-byte X-Padding value pushes the record past the small buffers of these tests, which
// hold the fixed structure and 128 bytes more. The checks for a RawValueLength of 4000 and for
// more than 4000 needed bytes depend on this number.
std::string BigRequest(const std::string& path = "/big") {
    return "GET " + path + " HTTP/1.1\r\nHost: h.test\r\nX-Padding: " + std::string(4000, 'p') + "\r\n\r\n";
}

}  // namespace

// Walks one request through its states: pending after ERROR_MORE_DATA, fetched once by id, then
// answered. No handler is started with Serve, so nothing else can take the request from the queue.
TEST(HttpReceive, ATooSmallBufferGetsMoreDataAndTheSameRequestByItsId) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    CClient client(server.Port());
    ASSERT_TRUE(client.Send(BigRequest()));

    // 64-bit words give the record the alignment the call demands. The 16 extra words are 128
    // bytes: room for the fixed part, never for the 4000-byte header.
    std::vector<std::uint64_t> small(sizeof(HTTP_REQUEST) / 8 + 16);
    auto* request = reinterpret_cast<HTTP_REQUEST*>(small.data());
    ULONG bytes = 0;
    ULONG result = HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0, request,
                                          static_cast<ULONG>(small.size() * 8), &bytes, nullptr);
    ASSERT_EQ(result, ERROR_MORE_DATA);
    // On ERROR_MORE_DATA the count is the size the whole record needs, not the size of what was
    // written.
    EXPECT_GT(bytes, 4000u);
    // The fixed part is filled in even when the rest does not fit, and the id in it is the key for
    // the second fetch.
    HTTP_REQUEST_ID id = request->RequestId;
    EXPECT_NE(id, HTTP_NULL_ID);

    // Still too small: the same answer again.
    result =
        HttpReceiveHttpRequest(server.Queue(), id, 0, request, static_cast<ULONG>(small.size() * 8), &bytes, nullptr);
    // A fetch by id that fails for lack of room does not use the request up, so the id and the
    // reported size still serve for the next try.
    ASSERT_EQ(result, ERROR_MORE_DATA);

    // Rounds up to whole words: 4500 bytes give 4500 / 8 + 1 = 563 words, or 4504 bytes. An exact
    // multiple of 8 gets one spare word.
    std::vector<std::uint64_t> large(bytes / 8 + 1);
    request = reinterpret_cast<HTTP_REQUEST*>(large.data());
    // Kept apart because the call overwrites `bytes`. Passing this value instead of the vector's
    // larger size proves that the reported size is enough to the byte.
    ULONG needed = bytes;
    result = HttpReceiveHttpRequest(server.Queue(), id, 0, request, needed, &bytes, nullptr);
    ASSERT_EQ(result, NO_ERROR);
    EXPECT_EQ(bytes, needed);
    EXPECT_EQ(request->RequestId, id);
    EXPECT_EQ(request->Verb, HttpVerbGET);
    EXPECT_EQ(request->Headers.UnknownHeaderCount, 1);
    EXPECT_EQ(request->Headers.pUnknownHeaders[0].RawValueLength, 4000);
    // Every pointer lies inside the buffer the caller gave.
    auto inside = [&](const void* pointer) {
        // The end is measured by `needed`, not by the vector's size, so a pointer into the spare
        // bytes behind the record would fail too.
        auto* byte = static_cast<const char*>(pointer);
        auto* begin = reinterpret_cast<const char*>(large.data());
        return byte >= begin && byte < begin + needed;
    };
    EXPECT_TRUE(inside(request->pRawUrl));
    EXPECT_TRUE(inside(request->CookedUrl.pFullUrl));
    EXPECT_TRUE(inside(request->Headers.pUnknownHeaders));
    EXPECT_TRUE(inside(request->Headers.pUnknownHeaders[0].pRawValue));
    EXPECT_TRUE(inside(request->Headers.KnownHeaders[HttpHeaderHost].pRawValue));
    EXPECT_TRUE(inside(request->Address.pRemoteAddress));
    // FullUrlLength counts bytes and the URL is UTF-16, so half of it is the number of characters.
    // The same half is the index of the terminator, which the length leaves out.
    EXPECT_EQ(Narrow(request->CookedUrl.pFullUrl, request->CookedUrl.FullUrlLength / 2),
              "http://h.test:" + std::to_string(server.Port()) + "/big");
    EXPECT_EQ(request->CookedUrl.pFullUrl[request->CookedUrl.FullUrlLength / 2], u'\0');

    // The request was fetched once: its id is no longer pending.
    result = HttpReceiveHttpRequest(server.Queue(), id, 0, request, needed, &bytes, nullptr);
    // Only the fetch by id has ended. The same id still names the request for sending, as the
    // answer that follows shows.
    EXPECT_EQ(result, ERROR_CONNECTION_INVALID);
    ASSERT_EQ(Answer(server.Queue(), *request, 200, "done"), NO_ERROR);
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Body, "done");
}

// The first receive leaves the request pending by its id, the reset takes its connection away, and
// the second receive must report that instead of delivering a record nobody can answer.
TEST(HttpReceive, AClientGoneBetweenTheTwoReceivesMakesTheRequestInvalid) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    // Declared outside the client's scope because the id and the needed size are read from here
    // after the client has gone.
    std::vector<std::uint64_t> small(sizeof(HTTP_REQUEST) / 8 + 16);
    auto* request = reinterpret_cast<HTTP_REQUEST*>(small.data());
    ULONG bytes = 0;
    {
        CClient client(server.Port());
        ASSERT_TRUE(client.Send(BigRequest()));
        ASSERT_EQ(HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0, request, static_cast<ULONG>(small.size() * 8),
                                         &bytes, nullptr),
                  ERROR_MORE_DATA);
        // Gone for certain: a client that only closed could still be
        // waiting with its sending side shut.
        client.Reset();
    }
    // Large enough for the whole record, so the failure can only come from the lost connection and
    // not from the buffer.
    std::vector<std::uint64_t> large(bytes / 8 + 1);
    HTTP_REQUEST_ID id = request->RequestId;
    EXPECT_EQ(HttpReceiveHttpRequest(server.Queue(), id, 0, reinterpret_cast<HTTP_REQUEST*>(large.data()), bytes,
                                     &bytes, nullptr),
              ERROR_CONNECTION_INVALID);

    // The queue goes on with new requests.
    server.Serve(Echo);
    // A new client being served shows that the lost request neither blocks the queue nor comes out
    // of it again.
    CClient next(server.Port());
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(next.Read(response));
    EXPECT_EQ(Field(response.m_Body, "path"), "/next");
}

// By the time of the shutdown both requests have been handed out and neither is answered, so the
// queue is empty when the thread asks for a third.
TEST(HttpReceive, ShutdownReleasesABlockedReceiveAndAbandonsUnansweredRequests) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    // One request handed out and never answered, one left waiting in the queue.
    CClient handed(server.Port());
    ASSERT_TRUE(handed.Send("GET /1 HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    std::vector<std::uint64_t> storage(2048);
    ASSERT_NE(ReceiveOne(server.Queue(), storage), nullptr);
    CClient waiting(server.Port());
    ASSERT_TRUE(waiting.Send("GET /2 HTTP/1.1\r\nHost: h.test\r\n\r\n"));

    // Starts at a value other than the expected one, so a thread that stored nothing would fail
    // the check.
    std::atomic<ULONG> result{0};
    std::vector<std::uint64_t> other(2048);
    std::thread blocked;
    {
        // Take the waiting request, then block on an empty queue.
        ASSERT_NE(ReceiveOne(server.Queue(), other), nullptr);
        // Nothing waits for the thread to reach its receive. The shutdown may come before or
        // during the call, and either order must give ERROR_OPERATION_ABORTED.
        blocked = std::thread([&] {
            std::vector<std::uint64_t> buffer(2048);
            ULONG bytes = 0;
            result =
                HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0, reinterpret_cast<HTTP_REQUEST*>(buffer.data()),
                                       static_cast<ULONG>(buffer.size() * 8), &bytes, nullptr);
        });
    }
    ASSERT_EQ(HttpShutdownRequestQueue(server.Queue()), NO_ERROR);
    blocked.join();
    EXPECT_EQ(result.load(), ERROR_OPERATION_ABORTED);
    // Later receives end at once; the abandoned clients see their connections close.
    ULONG bytes = 0;
    EXPECT_EQ(HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0, reinterpret_cast<HTTP_REQUEST*>(storage.data()),
                                     static_cast<ULONG>(storage.size() * 8), &bytes, nullptr),
              ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(handed.ReadsEnd());
    // The connection closes without a byte sent: an abandoned request gets no error response from
    // the layer.
    EXPECT_TRUE(handed.Pending().empty());
    EXPECT_TRUE(waiting.ReadsEnd());
    EXPECT_TRUE(waiting.Pending().empty());
}

TEST(HttpReceive, HeadersVerbsAndAddressesAsTheRecordCarriesThem) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    CClient client(server.Port());
    ASSERT_TRUE(
        client.Send("PATCH /p HTTP/1.1\r\nhoSt: h.test\r\nX-A: 1, and 2\r\nAccept: a\r\nx-a: 3\r\n"
                    "Accept: b\r\nContent-Length: 0\r\nContent-Length: 0\r\nEmpty:\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    // PATCH has no verb constant of its own here, so the record says unknown and carries the
    // method's text beside it.
    EXPECT_EQ(Field(response.m_Body, "verb"), std::to_string(HttpVerbUnknown));
    EXPECT_EQ(Field(response.m_Body, "unknown-verb"), "PATCH");
    // Names match without regard to case, so X-A and x-a become one header. The values are joined
    // in order with a comma and a space, and the comma already inside the first one stays as it
    // is.
    EXPECT_EQ(Field(response.m_Body, "X-A"), "1, and 2, 3");
    EXPECT_EQ(Field(response.m_Body, "known" + std::to_string(HttpHeaderAccept)), "a, b");
    EXPECT_EQ(Field(response.m_Body, "known" + std::to_string(HttpHeaderHost)), "h.test");
    // Two equal Content-Length fields collapse into one value, where the two Accept fields above
    // are joined as a list.
    EXPECT_EQ(Field(response.m_Body, "known" + std::to_string(HttpHeaderContentLength)), "0");
    EXPECT_EQ(Field(response.m_Body, "Empty"), "");
    ASSERT_TRUE(client.Send("get /p HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    ASSERT_TRUE(client.Read(response));
    // Methods are case-sensitive, unlike header names: "get" is not the known verb GET.
    EXPECT_EQ(Field(response.m_Body, "unknown-verb"), "get");

    // A second server without a handler, so that the test itself receives the record and can look
    // at its raw addresses and chunks.
    CQueueServer second;
    ASSERT_TRUE(second.Ok());
    CClient direct(second.Port());
    ASSERT_TRUE(direct.Send("POST /copy HTTP/1.1\r\nHost: h.test\r\nContent-Length: 5\r\n\r\nhello"));
    std::vector<std::uint64_t> storage(2048);
    // The body bytes that came with the head, copied into the record.
    HTTP_REQUEST* request = ReceiveOne(second.Queue(), storage, HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY);
    ASSERT_NE(request, nullptr);
    const auto* remote = reinterpret_cast<const sockaddr_in*>(request->Address.pRemoteAddress);
    const auto* local = reinterpret_cast<const sockaddr_in*>(request->Address.pLocalAddress);
    EXPECT_EQ(remote->sin_family, AF_INET);
    // The addresses are ordinary socket addresses in network byte order and must be converted
    // before comparing.
    EXPECT_EQ(ntohl(local->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(local->sin_port), second.Port());
    EXPECT_NE(request->ConnectionId, HTTP_NULL_ID);
    // Both branches are correct. Which one runs depends on whether the five body bytes had reached
    // the layer together with the head when the record was made.
    if (request->EntityChunkCount == 1) {
        EXPECT_EQ(std::string(static_cast<const char*>(request->pEntityChunks[0].FromMemory.pBuffer),
                              request->pEntityChunks[0].FromMemory.BufferLength),
                  "hello");
        // With the whole body copied into the record, the flag for more is clear and a read for
        // the rest reports the end at once.
        EXPECT_EQ(request->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS, 0u);
        char rest[8];
        ULONG bytes = 0;
        EXPECT_EQ(
            HttpReceiveRequestEntityBody(second.Queue(), request->RequestId, 0, rest, sizeof rest, &bytes, nullptr),
            ERROR_HANDLE_EOF);
    } else {
        // The body had not arrived with the head.
        EXPECT_EQ(ReadBody(second.Queue(), *request), "hello");
    }
    EXPECT_EQ(Answer(second.Queue(), *request, 200, "ok"), NO_ERROR);
    ASSERT_TRUE(direct.Read(response));
    EXPECT_EQ(response.m_Body, "ok");
}

// No client ever connects, so a call that got past its argument checks with a null id would wait
// on the empty queue instead of returning.
TEST(HttpReceive, ArgumentsTheCallRefuses) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::vector<std::uint64_t> storage(2048);
    auto* request = reinterpret_cast<HTTP_REQUEST*>(storage.data());
    ULONG bytes = 0;
    // 16 bytes cannot hold even the fixed part, so there would be no place for an id. That is a
    // different answer from ERROR_MORE_DATA, which promises one.
    EXPECT_EQ(HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0, request, 16, &bytes, nullptr),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0, request, 8192, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // One byte past an aligned address breaks the alignment of the record.
    EXPECT_EQ(HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0,
                                     reinterpret_cast<HTTP_REQUEST*>(reinterpret_cast<char*>(storage.data()) + 1), 8192,
                                     &bytes, nullptr),
              ERROR_NOACCESS);
    EXPECT_EQ(HttpReceiveHttpRequest(nullptr, HTTP_NULL_ID, 0, request, 8192, &bytes, nullptr), ERROR_INVALID_HANDLE);
    // An id that names no pending request gets the same answer as one whose client has left.
    EXPECT_EQ(HttpReceiveHttpRequest(server.Queue(), 12345, 0, request, 8192, &bytes, nullptr),
              ERROR_CONNECTION_INVALID);
    char body[16];
    EXPECT_EQ(HttpReceiveRequestEntityBody(server.Queue(), 12345, 0, body, sizeof body, &bytes, nullptr),
              ERROR_CONNECTION_INVALID);
}

// A client that shut its sending side after the request still waits for the
// answer: a half-close is not a disconnect, whether the request fits the
// first buffer or needs the second fetch.
TEST(HttpReceive, AHalfClosedClientsLargeRequestIsDeliveredOnTheSecondFetchAndAnswered) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    CClient client(server.Port());
    ASSERT_TRUE(client.Send(BigRequest()));
    std::vector<std::uint64_t> small(sizeof(HTTP_REQUEST) / 8 + 16);
    auto* request = reinterpret_cast<HTTP_REQUEST*>(small.data());
    ULONG bytes = 0;
    ASSERT_EQ(HttpReceiveHttpRequest(server.Queue(), HTTP_NULL_ID, 0, request, static_cast<ULONG>(small.size() * 8),
                                     &bytes, nullptr),
              ERROR_MORE_DATA);
    ::shutdown(client.Fd(), SHUT_WR);
    // Until the server's kernel has taken the FIN, so that the layer sees it.
    for (int i = 0; i < 10000; ++i) {
        // FIN_WAIT2 on the client's side means that the other end has acknowledged its FIN. The
        // loop gives up quietly after 10000 rounds of at least 1 ms, about ten seconds, and the
        // test then goes on.
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(client.Fd(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_FIN_WAIT2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::uint64_t> large(bytes / 8 + 1);
    HTTP_REQUEST_ID id = request->RequestId;
    request = reinterpret_cast<HTTP_REQUEST*>(large.data());
    ASSERT_EQ(HttpReceiveHttpRequest(server.Queue(), id, 0, request, bytes, &bytes, nullptr), NO_ERROR);
    EXPECT_EQ(request->Headers.UnknownHeaderCount, 1);
    ASSERT_EQ(Answer(server.Queue(), *request, 200, "answered"), NO_ERROR);
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Body, "answered");
    // Once the answer is out, the layer closes its side as well, since this client can send no
    // further request.
    EXPECT_TRUE(client.ReadsEnd());
}
