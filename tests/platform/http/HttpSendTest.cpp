// HttpSendHttpResponse and HttpSendResponseEntityBody: the head the layer
// writes, refused header values, file chunks, responses in several calls.
#include "HttpTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "platform/core/Handle.h"

using namespace HttpTest;

namespace {

// Bytes whose every position differs from its neighbours', so that a range
// sent twice, lost or out of order shows in the comparison.
std::string PatternedContent(std::size_t size) {
    std::string content(size, '\0');
    // The product is taken first, then shifted, and the cast keeps its bits 24 to 31. Position 1
    // gives 0x9E3779B1, so byte 0x9E; position 2 gives 0x13C6EF362, so byte 0x3C.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 2654435761u >> 24);
    return content;
}

// Stores the pointer, not a copy, so the text must live until the send call is made. The length
// comes from strlen, so a value with a NUL inside cannot be set this way.
void SetHeader(HTTP_RESPONSE& response, int id, const char* value) {
    response.Headers.KnownHeaders[id].pRawValue = value;
    response.Headers.KnownHeaders[id].RawValueLength = static_cast<USHORT>(std::strlen(value));
}

// With flags 0 the response is complete in this call. HTTP_SEND_RESPONSE_FLAG_MORE_DATA sends the
// head and leaves the request open for SendChunk. The count of sent bytes is dropped; tests that
// need it make the call themselves.
ULONG Send(HANDLE queue, const HTTP_REQUEST& request, HTTP_RESPONSE& response, ULONG flags = 0) {
    ULONG sent = 0;
    return HttpSendHttpResponse(queue, request.RequestId, flags, &response, nullptr, &sent, nullptr, 0, nullptr,
                                nullptr);
}

// Takes the chunk by value and passes its address as an array of one. Flags 0 marks the last piece
// of the response, after which the request id is no longer valid.
ULONG SendChunk(HANDLE queue, const HTTP_REQUEST& request, HTTP_DATA_CHUNK chunk, ULONG flags = 0) {
    ULONG sent = 0;
    return HttpSendResponseEntityBody(queue, request.RequestId, flags, 1, &chunk, &sent, nullptr, 0, nullptr, nullptr);
}

// Borrows the string's bytes, so the string must stay alive and unchanged until the chunk has been
// sent. The cast is needed only because the field is a pointer to non-const.
HTTP_DATA_CHUNK MemoryChunk(const std::string& text) {
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = const_cast<char*>(text.data());
    chunk.FromMemory.BufferLength = static_cast<ULONG>(text.size());
    return chunk;
}

// The handle stays the caller's to close. A length of HTTP_BYTE_RANGE_TO_EOF stands for everything
// from the offset to the end of the file.
HTTP_DATA_CHUNK FileChunk(HANDLE file, ULONGLONG offset, ULONGLONG length) {
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = offset;
    chunk.FromFileHandle.ByteRange.Length.QuadPart = length;
    chunk.FromFileHandle.FileHandle = file;
    return chunk;
}

// A file with the given content that is unlinked on destruction. It cannot be copied, since two
// objects would then remove the same path.
class CTempFile {
  public:
    explicit CTempFile(const std::string& content) {
        // An array and not a pointer to the literal, because mkstemp writes the chosen name over
        // the X characters.
        char name[] = "/tmp/httpsendXXXXXX";
        int fd = ::mkstemp(name);
        m_Path = name;
        // One write may take only part of the data, so the loop goes on from where the last one
        // stopped.
        for (std::size_t done = 0; done < content.size();) {
            ssize_t count = ::write(fd, content.data() + done, content.size() - done);
            if (count <= 0) break;
            done += static_cast<std::size_t>(count);
        }
        ::close(fd);
    }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    ~CTempFile() { ::unlink(m_Path.c_str()); }
    // Each call opens a new descriptor, so closing one handle has no effect on another. The caller
    // has to close what it gets.
    HANDLE Open() const { return Platform::HandleFromFd(::open(m_Path.c_str(), O_RDONLY | O_CLOEXEC)); }

  private:
    std::string m_Path;
};

// Receives one request from `client`'s bytes.
HTTP_REQUEST* Take(CQueueServer& server, CClient& client, const std::string& bytes,
                   std::vector<std::uint64_t>& storage) {
    // Null means that the send or the receive failed. Callers reuse one storage for many requests,
    // so each request is answered before the next Take on the same storage.
    if (!client.Send(bytes)) return nullptr;
    return ReceiveOne(server.Queue(), storage);
}

}  // namespace

// The first response is built from every kind of field the head can carry, the second from as few
// as possible, both over one connection.
TEST(HttpSend, TheHeadCarriesStatusReasonHeadersDateServerAndTheComputedLength) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    CClient client(server.Port());
    std::vector<std::uint64_t> storage(2048);
    HTTP_REQUEST* request = Take(server, client, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    HTTP_RESPONSE response{};
    response.StatusCode = 404;
    response.pReason = "Not found";
    response.ReasonLength = 9;
    SetHeader(response, HttpHeaderContentType, "text/html");
    SetHeader(response, HttpHeaderSetCookie, "SID=1");
    SetHeader(response, HttpHeaderContentLength, "999");  // the layer counts a whole response itself
    HTTP_UNKNOWN_HEADER extra{};
    extra.pName = "X-Extra";
    extra.NameLength = 7;
    extra.pRawValue = "yes";
    extra.RawValueLength = 3;
    response.Headers.UnknownHeaderCount = 1;
    response.Headers.pUnknownHeaders = &extra;
    std::string first = "<html>";
    std::string second = "</html>";
    HTTP_DATA_CHUNK chunks[2] = {MemoryChunk(first), MemoryChunk(second)};
    response.EntityChunkCount = 2;
    response.pEntityChunks = chunks;
    ULONG sent = 0;
    ASSERT_EQ(HttpSendHttpResponse(server.Queue(), request->RequestId, 0, &response, nullptr, &sent, nullptr, 0,
                                   nullptr, nullptr),
              NO_ERROR);
    CResponse got;
    ASSERT_TRUE(client.Read(got));
    // The count covers the head as well as the entity, which is 6 + 7 = 13 bytes here.
    EXPECT_EQ(sent, got.m_Head.size() + 13);
    // 24 characters are the whole status line: 8 for the version, a space, 3 digits, a space, 9
    // for the reason and 2 for CRLF.
    EXPECT_EQ(got.m_Head.substr(0, 24), "HTTP/1.1 404 Not found\r\n");
    EXPECT_EQ(got.m_Body, "<html></html>");
    EXPECT_EQ(got.Header("content-length"), "13");
    EXPECT_EQ(got.Header("content-type"), "text/html");
    EXPECT_EQ(got.Header("set-cookie"), "SID=1");
    EXPECT_EQ(got.Header("x-extra"), "yes");
    EXPECT_EQ(got.Header("server"), "Tessaloom-HTTPAPI/2.0");
    // The length of an HTTP date in its fixed form, such as the one the second response sets
    // below.
    EXPECT_EQ(got.Header("date").size(), 29u);
    // An HTTP/1.1 connection persists by default, so keeping it needs no header. The next request
    // goes over the same client.
    EXPECT_FALSE(got.Has("connection"));

    // An application's own Server and Date stay; no entity means length 0.
    request = Take(server, client, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    HTTP_RESPONSE bare{};
    bare.StatusCode = 200;
    SetHeader(bare, HttpHeaderServer, "Mine/1.0");
    SetHeader(bare, HttpHeaderDate, "Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_EQ(Send(server.Queue(), *request, bare), NO_ERROR);
    ASSERT_TRUE(client.Read(got));
    // Without a reason the status line still has the space after the code, hence 8 + 1 + 3 + 1 + 2
    // = 15 characters.
    EXPECT_EQ(got.m_Head.substr(0, 15), "HTTP/1.1 200 \r\n");
    EXPECT_EQ(got.Header("server"), "Mine/1.0");
    EXPECT_EQ(got.Header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(got.Header("content-length"), "0");
}

TEST(HttpSend, AHeaderValueWithCrLfOrNulIsRefusedAndNothingIsSent) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    CClient client(server.Port());
    std::vector<std::uint64_t> storage(2048);
    HTTP_REQUEST* request = Take(server, client, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    // The last value needs its length given: built from the literal alone, the string would end at
    // the NUL and be a harmless "a".
    const std::string bad[] = {std::string("a\r\nSet-Cookie: x=1"), std::string("a\nb"), std::string("a\rb"),
                               std::string("a\0b", 3)};
    for (const std::string& value : bad) {
        // Each bad value is tried in the three places where application text enters the head: a
        // known header, the reason and an unknown header. A fresh response each time makes sure
        // that only this one field can cause the refusal.
        HTTP_RESPONSE response{};
        response.StatusCode = 302;
        // Filled in directly, because SetHeader measures with strlen and would cut the value with
        // the NUL down to "a".
        response.Headers.KnownHeaders[HttpHeaderLocation].pRawValue = value.data();
        response.Headers.KnownHeaders[HttpHeaderLocation].RawValueLength = static_cast<USHORT>(value.size());
        EXPECT_EQ(Send(server.Queue(), *request, response), ERROR_INVALID_PARAMETER);
        HTTP_RESPONSE reason{};
        reason.StatusCode = 200;
        reason.pReason = value.data();
        reason.ReasonLength = static_cast<USHORT>(value.size());
        EXPECT_EQ(Send(server.Queue(), *request, reason), ERROR_INVALID_PARAMETER);
        HTTP_RESPONSE unknown{};
        unknown.StatusCode = 200;
        HTTP_UNKNOWN_HEADER header{7, static_cast<USHORT>(value.size()), "X-Value", value.data()};
        unknown.Headers.UnknownHeaderCount = 1;
        unknown.Headers.pUnknownHeaders = &header;
        EXPECT_EQ(Send(server.Queue(), *request, unknown), ERROR_INVALID_PARAMETER);
    }
    HTTP_RESPONSE badName{};
    badName.StatusCode = 200;
    // Here the value is good and the name is bad: it has a space and a colon, which no header name
    // may contain.
    HTTP_UNKNOWN_HEADER header{5, 1, "X A:b", "v"};
    badName.Headers.UnknownHeaderCount = 1;
    badName.Headers.pUnknownHeaders = &header;
    EXPECT_EQ(Send(server.Queue(), *request, badName), ERROR_INVALID_PARAMETER);
    HTTP_RESPONSE badStatus{};
    // The first number with four digits; a status line has room for exactly three.
    badStatus.StatusCode = 1000;
    EXPECT_EQ(Send(server.Queue(), *request, badStatus), ERROR_INVALID_PARAMETER);

    // Nothing reached the client; the request can still be answered.
    ASSERT_EQ(Answer(server.Queue(), *request, 200, "fine"), NO_ERROR);
    CResponse got;
    ASSERT_TRUE(client.Read(got));
    // This must be the very first thing the client reads. Had any of the refused calls written
    // something, it would stand in front of this head.
    EXPECT_EQ(got.m_Head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(got.m_Body, "fine");
    EXPECT_FALSE(got.Has("location"));
}

// The documented chunk limits: 100 in the response, 9999 in each body call.
// One more is refused before anything of the call is sent.
TEST(HttpSend, ChunkCountsBeyondTheLimitsAreRefused) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    CClient client(server.Port());
    std::vector<std::uint64_t> storage(2048);
    HTTP_REQUEST* request = Take(server, client, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    const std::string one = "x";
    // 10000 chunks that all point at the same single byte, one more than a body call may carry.
    std::vector<HTTP_DATA_CHUNK> chunks(10000, MemoryChunk(one));
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.pEntityChunks = chunks.data();
    // The length has to cover both accepted calls, 100 + 9999 = 10099 bytes, since the response is
    // spread over them.
    const std::string length = std::to_string(100 + 9999);
    SetHeader(response, HttpHeaderContentLength, length.c_str());
    response.EntityChunkCount = 101;
    EXPECT_EQ(Send(server.Queue(), *request, response, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), ERROR_INVALID_PARAMETER);
    // The same response with one chunk fewer is accepted, which shows that the refusal left the
    // request unanswered and usable.
    response.EntityChunkCount = 100;
    ASSERT_EQ(Send(server.Queue(), *request, response, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    ULONG sent = 0;
    EXPECT_EQ(HttpSendResponseEntityBody(server.Queue(), request->RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, 10000,
                                         chunks.data(), &sent, nullptr, 0, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    ASSERT_EQ(HttpSendResponseEntityBody(server.Queue(), request->RequestId, 0, 9999, chunks.data(), &sent, nullptr, 0,
                                         nullptr, nullptr),
              NO_ERROR);
    CResponse got;
    ASSERT_TRUE(client.Read(got));
    EXPECT_EQ(got.m_Head.substr(0, 13), "HTTP/1.1 200 ");
    // Exactly the accepted chunks arrive. A refused call that had sent some of its chunks first
    // would make the body differ.
    EXPECT_EQ(got.m_Body, std::string(100 + 9999, 'x'));
}

TEST(HttpSend, AFileChunkIsSentWholeAfterTheHandleIsClosed) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    // 24 << 20 is 25165824 bytes, far more than the client's receive window will hold.
    std::string content = PatternedContent(24 << 20);
    CTempFile file(content);
    CClient client(server.Port());
    // A small receive window: most of the file has to wait in the layer.
    int small = 16384;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<std::uint64_t> storage(2048);
    HTTP_REQUEST* request = Take(server, client, "GET /f HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    HTTP_RESPONSE head{};
    head.StatusCode = 200;
    std::string length = std::to_string(content.size());
    SetHeader(head, HttpHeaderContentLength, length.c_str());
    ASSERT_EQ(Send(server.Queue(), *request, head, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    HANDLE handle = file.Open();
    // The call returns before the client has read anything, and the handle is closed right after
    // it. The rest of the file must therefore come from a reference the layer holds itself.
    ASSERT_EQ(SendChunk(server.Queue(), *request, FileChunk(handle, 0, HTTP_BYTE_RANGE_TO_EOF)), NO_ERROR);
    ASSERT_TRUE(CloseHandle(handle));
    CResponse got;
    ASSERT_TRUE(client.Read(got));
    EXPECT_EQ(got.m_Body.size(), content.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both 24 MiB strings.
    EXPECT_TRUE(got.m_Body == content);

    // Ranges, mixed with memory, on the kept connection.
    request = Take(server, client, "GET /r HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    handle = file.Open();
    std::string middle = "|";
    // The ranges give 5 and 3 bytes with one byte of memory between them, so the computed length
    // must be 9. The last range takes its length from the end of the file.
    HTTP_DATA_CHUNK chunks[3] = {FileChunk(handle, 10, 5), MemoryChunk(middle),
                                 FileChunk(handle, content.size() - 3, HTTP_BYTE_RANGE_TO_EOF)};
    HTTP_RESPONSE whole{};
    whole.StatusCode = 200;
    whole.EntityChunkCount = 3;
    whole.pEntityChunks = chunks;
    // Starts 3 bytes before the end and asks for 4, one byte more than the file has. The call is
    // refused as a whole, and the same request is then answered with the good chunks.
    HTTP_DATA_CHUNK beyond = FileChunk(handle, content.size() - 3, 4);
    whole.pEntityChunks = &beyond;
    whole.EntityChunkCount = 1;
    EXPECT_EQ(Send(server.Queue(), *request, whole), ERROR_INVALID_PARAMETER);
    whole.pEntityChunks = chunks;
    whole.EntityChunkCount = 3;
    ASSERT_EQ(Send(server.Queue(), *request, whole), NO_ERROR);
    CloseHandle(handle);
    ASSERT_TRUE(client.Read(got));
    EXPECT_EQ(got.m_Body, content.substr(10, 5) + "|" + content.substr(content.size() - 3));
    EXPECT_EQ(got.Header("content-length"), "9");
}

// Six exchanges, each with another way to tell the client where the body ends. The first five
// share one connection, so a mistake in framing would also upset the response that follows.
TEST(HttpSend, ResponsesInSeveralCallsAndTheirFraming) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    CClient client(server.Port());
    std::vector<std::uint64_t> storage(2048);

    // Announced length, body in pieces: the connection stays.
    HTTP_REQUEST* request = Take(server, client, "GET /1 HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    HTTP_RESPONSE head{};
    head.StatusCode = 200;
    // Announces 6 bytes, "abc" and "def" together. The same head is used again further down with
    // only "abc" behind it.
    SetHeader(head, HttpHeaderContentLength, "6");
    ASSERT_EQ(Send(server.Queue(), *request, head, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    std::string abc = "abc";
    std::string def = "def";
    ASSERT_EQ(SendChunk(server.Queue(), *request, MemoryChunk(abc), HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    ASSERT_EQ(SendChunk(server.Queue(), *request, MemoryChunk(def)), NO_ERROR);
    // The request is answered: its id is gone.
    EXPECT_EQ(SendChunk(server.Queue(), *request, MemoryChunk(def)), ERROR_CONNECTION_INVALID);
    CResponse got;
    ASSERT_TRUE(client.Read(got));
    EXPECT_EQ(got.m_Body, "abcdef");
    EXPECT_FALSE(got.Has("connection"));

    // The application frames chunks itself.
    request = Take(server, client, "GET /2 HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    HTTP_RESPONSE chunkedHead{};
    chunkedHead.StatusCode = 200;
    SetHeader(chunkedHead, HttpHeaderTransferEncoding, "chunked");
    ASSERT_EQ(Send(server.Queue(), *request, chunkedHead, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    // One chunk of 3 bytes and the closing chunk of size 0. The layer passes these bytes on as
    // they are, and the client decodes them to "xyz".
    std::string framed = "3\r\nxyz\r\n0\r\n\r\n";
    ASSERT_EQ(SendChunk(server.Queue(), *request, MemoryChunk(framed)), NO_ERROR);
    ASSERT_TRUE(client.Read(got));
    EXPECT_EQ(got.m_Body, "xyz");
    EXPECT_FALSE(got.Has("content-length"));

    // HEAD: the headers with the body's length, never the body.
    request = Take(server, client, "HEAD /3 HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(Answer(server.Queue(), *request, 200, "twelve bytes"), NO_ERROR);
    // The second argument is for a response whose Content-Length of 12 has no body behind it.
    ASSERT_TRUE(client.Read(got, true));
    EXPECT_EQ(got.Header("content-length"), "12");

    // 204 and 304 carry no length and no body.
    request = Take(server, client, "GET /4 HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    // The application gives a body all the same; the layer has to drop it, or the client would
    // take those bytes for the start of the next response.
    ASSERT_EQ(Answer(server.Queue(), *request, 304, "ignored"), NO_ERROR);
    ASSERT_TRUE(client.Read(got));
    EXPECT_FALSE(got.Has("content-length"));

    // A body shorter than announced: the connection cannot continue.
    request = Take(server, client, "GET /5 HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(Send(server.Queue(), *request, head, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    // The last call still succeeds with 3 of the 6 announced bytes. Only closing the connection
    // can tell the client that the rest will not come.
    ASSERT_EQ(SendChunk(server.Queue(), *request, MemoryChunk(abc)), NO_ERROR);
    EXPECT_TRUE(client.ReadsEnd());

    // Neither length nor chunked: the end of the connection ends the body.
    CClient open(server.Port());
    // Needs a client of its own, since the connection before was closed by the short body.
    request = Take(server, open, "GET /6 HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    HTTP_RESPONSE unframed{};
    unframed.StatusCode = 200;
    ASSERT_EQ(Send(server.Queue(), *request, unframed, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    ASSERT_EQ(SendChunk(server.Queue(), *request, MemoryChunk(abc)), NO_ERROR);
    ASSERT_TRUE(open.Read(got));
    // The layer adds this header itself, because the client can find the end of such a body only
    // by the close.
    EXPECT_EQ(got.Header("connection"), "close");
    EXPECT_EQ(got.m_Body, "abc");
}

TEST(HttpSend, TheConnectionClosesWhenTheRequestOrResponseAsks) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::vector<std::uint64_t> storage(2048);
    // A null m_ResponseConnection means that the application sets no Connection header.
    struct CCase {
        const char* m_Request;
        const char* m_ResponseConnection;
        ULONG m_Flags;
    };
    // The first three cases ask for the close from the request's side, the last two from the
    // response's: by header and by flag. The second shows that an HTTP/1.0 request is closed even
    // when it asks for keep-alive.
    const CCase cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", nullptr, 0},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", nullptr, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", nullptr, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "close", 0},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, HTTP_SEND_RESPONSE_FLAG_DISCONNECT},
    };
    for (const CCase& c : cases) {
        // Each case ends its connection, so each needs a new client.
        CClient client(server.Port());
        HTTP_REQUEST* request = Take(server, client, c.m_Request, storage);
        ASSERT_NE(request, nullptr);
        HTTP_RESPONSE response{};
        response.StatusCode = 200;
        if (c.m_ResponseConnection != nullptr) SetHeader(response, HttpHeaderConnection, c.m_ResponseConnection);
        ASSERT_EQ(Send(server.Queue(), *request, response, c.m_Flags), NO_ERROR);
        CResponse got;
        ASSERT_TRUE(client.Read(got));
        // The status line says HTTP/1.1 for HTTP/1.0 requests too.
        EXPECT_EQ(got.m_Head.substr(0, 8), "HTTP/1.1");
        EXPECT_EQ(got.Header("connection"), "close") << c.m_Request;
        EXPECT_TRUE(client.ReadsEnd()) << c.m_Request;
    }
}

TEST(HttpSend, SendingToAClientThatLeftFails) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::vector<std::uint64_t> storage(2048);
    CClient client(server.Port());
    HTTP_REQUEST* request = Take(server, client, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    // The request has been handed out already, so the loss can only show in the send calls.
    client.Reset();
    HTTP_RESPONSE head{};
    head.StatusCode = 200;
    // A long announced body keeps the response open, so that the loop below can go on sending
    // pieces.
    SetHeader(head, HttpHeaderContentLength, "100000000");
    ULONG result = Send(server.Queue(), *request, head, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    std::string block(1 << 20, 'b');
    // The layer may notice the reset only after some calls have succeeded, so pieces are sent
    // until one fails. The bound of 100 keeps the test from running on if none does.
    for (int i = 0; i < 100 && result == NO_ERROR; ++i)
        result = SendChunk(server.Queue(), *request, MemoryChunk(block), HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    EXPECT_EQ(result, ERROR_CONNECTION_INVALID);
}

// A client that reads nothing until every call has returned: the socket fills
// in the first file range, and the rest of the response, given in the same or
// in later calls, must still arrive whole and in order, with the connection
// kept for the next request.
TEST(HttpSend, WhatFollowsAFileRangeThatFillsTheSocketArrivesInOrder) {
    // All four cases go over one client, so each also checks that the case before it left the
    // connection usable.
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::string content = PatternedContent(8 << 20);
    CTempFile file(content);
    CClient client(server.Port());
    int small = 16384;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<std::uint64_t> storage(2048);
    // A piece is a file range (m_Text null) or memory; a call sends pieces.
    struct CPiece {
        // For a text piece the offset and the length are not used and stand as 0.
        const char* m_Text;
        std::uint64_t m_Offset;
        std::uint64_t m_Length;
    };
    const std::uint64_t size = content.size();
    // The levels are case, call, piece. The first case makes three calls, the whole file, "tail"
    // and 1000 bytes from offset 7, so it expects 8388608 + 4 + 1000 = 8389612 bytes. The last
    // case ends with an empty piece, which adds nothing and only completes the response.
    const std::vector<std::vector<CPiece>> cases[] = {
        {{{nullptr, 0, size}}, {{"tail", 0, 0}}, {{nullptr, 7, 1000}}},
        {{{"head", 0, 0}, {nullptr, 0, size}, {"tail", 0, 0}}},
        {{{nullptr, 0, size / 2}}, {{nullptr, size / 2, size - size / 2}}},
        {{{nullptr, 3, size - 3}, {nullptr, 0, 3}}, {{"", 0, 0}}},
    };
    int number = 0;
    for (const auto& calls : cases) {
        ++number;
        // Built from the same pieces by plain string work. It gives both the announced length and
        // the bytes to compare with.
        std::string expected;
        for (const auto& call : calls)
            for (const CPiece& piece : call)
                expected += piece.m_Text != nullptr ? std::string(piece.m_Text)
                                                    : content.substr(piece.m_Offset, piece.m_Length);
        HTTP_REQUEST* request = Take(server, client, "GET /f HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
        ASSERT_NE(request, nullptr) << "case " << number;
        HTTP_RESPONSE head{};
        head.StatusCode = 200;
        std::string length = std::to_string(expected.size());
        SetHeader(head, HttpHeaderContentLength, length.c_str());
        ASSERT_EQ(Send(server.Queue(), *request, head, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // A new handle for each call, shared by the file ranges in it and closed as soon as
            // the call returns.
            HANDLE handle = file.Open();
            std::vector<std::string> texts;
            // The chunks point into these strings. Growing the vector would move them, and a short
            // string keeps its characters inside the object, so without the reserve earlier chunks
            // would point at freed memory.
            texts.reserve(calls[i].size());
            std::vector<HTTP_DATA_CHUNK> chunks;
            for (const CPiece& piece : calls[i]) {
                if (piece.m_Text != nullptr) {
                    texts.emplace_back(piece.m_Text);
                    chunks.push_back(MemoryChunk(texts.back()));
                } else {
                    chunks.push_back(FileChunk(handle, piece.m_Offset, piece.m_Length));
                }
            }
            // Only the last call of a case completes the response. With three calls, i = 0 and 1
            // carry the flag and i = 2 does not.
            ULONG flags = i + 1 < calls.size() ? HTTP_SEND_RESPONSE_FLAG_MORE_DATA : 0;
            ULONG sent = 0;
            ASSERT_EQ(HttpSendResponseEntityBody(server.Queue(), request->RequestId, flags,
                                                 static_cast<USHORT>(chunks.size()), chunks.data(), &sent, nullptr, 0,
                                                 nullptr, nullptr),
                      NO_ERROR)
                << "case " << number << ", call " << i;
            // The layer holds its own reference to every range it has yet to send.
            ASSERT_TRUE(CloseHandle(handle));
        }
        // The client's first read comes after every call has returned, so whatever the socket
        // could not take has been waiting in the layer.
        CResponse got;
        ASSERT_TRUE(client.Read(got)) << "case " << number;
        EXPECT_EQ(got.m_Body.size(), expected.size()) << "case " << number;
        EXPECT_TRUE(got.m_Body == expected) << "case " << number;
        // No Connection header means that the connection is kept, and the next case depends on
        // that.
        EXPECT_FALSE(got.Has("connection")) << "case " << number;
    }
}

// A response streamed in pieces to a client that reads nothing: once the
// socket is full, a send waits while the layer holds more than its bound of
// copies, so the application's calls stop returning long before its 256 MiB
// are all copied, and the one waiting fails when the send rate cuts the
// client off.
TEST(HttpSend, AStreamToAClientThatReadsNothingWaitsInsteadOfPilingUp) {
    // At this rate the client is cut off after the one second every send has.
    CEnvironment environment({{"TESSALOOM_HTTP_MIN_SEND_RATE", "1000000000"}});
    // Created after the environment, so the rate is already set when the layer starts.
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::vector<std::uint64_t> storage(2048);
    CClient client(server.Port());
    int small = 4096;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    HTTP_REQUEST* request = Take(server, client, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    const int kPieces = 256;
    const std::string block(1 << 20, 'b');
    HTTP_RESPONSE head{};
    head.StatusCode = 200;
    // 256 << 20 is 268435456 bytes. The shift is done in 64 bits, so a larger kPieces would not
    // overflow an int.
    const std::string length = std::to_string(std::uint64_t{kPieces} << 20);
    SetHeader(head, HttpHeaderContentLength, length.c_str());
    ASSERT_EQ(Send(server.Queue(), *request, head, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    int accepted = 0;
    ULONG result = NO_ERROR;
    // Each piece carries the flag for more, even the last, so the response never completes by
    // itself. The loop ends early only through a failing call.
    while (accepted < kPieces) {
        result = SendChunk(server.Queue(), *request, MemoryChunk(block), HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
        if (result != NO_ERROR) break;
        ++accepted;
    }
    // The waiting call fails with the same code as a send to a client that has left.
    EXPECT_EQ(result, ERROR_CONNECTION_INVALID);
    // What the socket buffers took, and one piece beyond the bound.
    EXPECT_LT(accepted, 16);
}

// Long file rests of several clients at once, flushed by the connections' I/O
// thread (0), by one bulk thread for all, or spread over several: each
// arrives whole, and each connection serves its next request afterwards.
TEST(HttpSend, LongFileRestsOfSeveralClientsArriveWholeWhicheverThreadsSendThem) {
    // Made once and shared by all rounds. The file outlives each server, which lives only for its
    // round.
    const std::string content = PatternedContent(6 << 20);
    CTempFile file(content);
    for (const char* threads : {"0", "1", "3"}) {
        // Declared before the server: it is in place when the layer starts and is undone only
        // after the server has gone, so each round sees its own number of threads.
        CEnvironment environment({{"TESSALOOM_HTTP_BULK_THREADS", threads}});
        CQueueServer server;
        ASSERT_TRUE(server.Ok());
        std::vector<std::unique_ptr<CClient>> clients;
        std::vector<std::uint64_t> storage(2048);
        // No client reads during this loop, so the rests of all three files are waiting at the
        // same time when it ends.
        for (int i = 0; i < 3; ++i) {
            auto& client = clients.emplace_back(std::make_unique<CClient>(server.Port()));
            int small = 16384;
            ::setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            HTTP_REQUEST* request = Take(server, *client, "GET /f HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
            ASSERT_NE(request, nullptr) << threads;
            HANDLE handle = file.Open();
            HTTP_DATA_CHUNK chunk = FileChunk(handle, 0, HTTP_BYTE_RANGE_TO_EOF);
            HTTP_RESPONSE response{};
            response.StatusCode = 200;
            // The whole response is one call with one chunk, so the layer takes the length from
            // the file.
            response.EntityChunkCount = 1;
            response.pEntityChunks = &chunk;
            ASSERT_EQ(Send(server.Queue(), *request, response), NO_ERROR) << threads;
            ASSERT_TRUE(CloseHandle(handle));
        }
        // The clients read one after the other. While the first reads, the other two have full
        // sockets, and with a single bulk thread these must not hold up the one that can go on.
        for (auto& client : clients) {
            CResponse got;
            ASSERT_TRUE(client->Read(got)) << threads;
            EXPECT_EQ(got.m_Body.size(), content.size()) << threads;
            EXPECT_TRUE(got.m_Body == content) << threads;
            HTTP_REQUEST* request = Take(server, *client, "GET /n HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
            ASSERT_NE(request, nullptr) << threads;
            HTTP_RESPONSE empty{};
            // A response without a body is enough to show that the connection takes a new request
            // after the long file.
            empty.StatusCode = 204;
            ASSERT_EQ(Send(server.Queue(), *request, empty), NO_ERROR) << threads;
            ASSERT_TRUE(client->Read(got)) << threads;
            EXPECT_EQ(got.m_Status, 204) << threads;
        }
    }
}

// A client that stops reading in a long file rest is cut at the send rate
// while the flush waits on a bulk thread, and the layer ends cleanly after.
TEST(HttpSend, AClientThatStopsReadingInALongFileRestIsCutOff) {
    // The rate makes the allowed time run out after the one second every send has, and the single
    // bulk thread is the one that has to wait on this client.
    CEnvironment environment({{"TESSALOOM_HTTP_MIN_SEND_RATE", "1000000000"}, {"TESSALOOM_HTTP_BULK_THREADS", "1"}});
    const std::string content = PatternedContent(8 << 20);
    CTempFile file(content);
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    CClient client(server.Port());
    int small = 4096;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<std::uint64_t> storage(2048);
    HTTP_REQUEST* request = Take(server, client, "GET /f HTTP/1.1\r\nHost: h.test\r\n\r\n", storage);
    ASSERT_NE(request, nullptr);
    HANDLE handle = file.Open();
    HTTP_DATA_CHUNK chunk = FileChunk(handle, 0, HTTP_BYTE_RANGE_TO_EOF);
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.EntityChunkCount = 1;
    response.pEntityChunks = &chunk;
    // Succeeds although the client reads nothing: the rest of the file is left to the layer, so
    // the cut-off cannot show in this result and is looked for at the client.
    ASSERT_EQ(Send(server.Queue(), *request, response), NO_ERROR);
    ASSERT_TRUE(CloseHandle(handle));
    // Longer than the one second allowed. Reading earlier would make room in the socket, and the
    // client would no longer be one that has stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The client first reads what was already on its way and must then find the end of the
    // connection.
    EXPECT_TRUE(client.ReadsEnd());
}
