// HTTP/2 streams through the layer, driven by nghttp2 as a client: each
// stream is one request of the queue with the record HTTP/1.1 would give
// (flagged HTTP/2), bodies beyond the flow-control windows and the output
// bound pass both ways while several application threads answer, and the
// responses that need HTTP/1.1 become HTTP_1_1_REQUIRED resets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HttpTestSupport.h"
#include "TlsTestSupport.h"

using namespace HttpTest;

namespace {

// What the session callbacks gather about one stream. An empty status means that no response head
// arrived, which is how the tests tell a reset sent in place of an answer from a reset after one.
struct CStreamResult {
    std::string m_Status;
    std::map<std::string, std::string> m_Headers;
    std::string m_Body;
    std::uint32_t m_Reset = 0;  // the RST_STREAM error, or 0
    bool m_Closed = false;
};

// One request to submit. The client keeps a copy of its own and eats the body from that copy as it
// sends, so the caller's body stays whole for comparing afterwards.
struct CRequest {
    std::string m_Method = "GET";
    std::string m_Path = "/";
    std::vector<std::pair<std::string, std::string>> m_Headers;
    std::string m_Body;
};

// A blocking HTTP/2 client over one TLS connection: the requests go out
// together, as concurrent streams, and Run reads until every one has closed.
class CH2Client {
  public:
    // Connects, shakes hands and sets up the session. Each failing step returns early with m_Ok
    // still false, so a test must check Ok() before it submits anything: until the end there may
    // be no session or no TLS object to work on.
    explicit CH2Client(std::uint16_t port) {
        m_Context = SSL_CTX_new(TLS_client_method());
        // ALPN wants each name behind its length byte: 2, then "h2", three bytes in all.
        SSL_CTX_set_alpn_protos(m_Context, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A server that goes silent makes a read fail after 20 seconds, so Run returns false and
        // the test does not hang.
        timeval timeout{20, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        m_Ssl = SSL_new(m_Context);
        SSL_set_fd(m_Ssl, m_Fd);
        SSL_set_tlsext_host_name(m_Ssl, "localhost");
        if (SSL_connect(m_Ssl) != 1) return;
        const unsigned char* chosen = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(m_Ssl, &chosen, &length);
        // Without h2 agreed on, the server would not speak the frames the session is about to
        // send.
        if (std::string(reinterpret_cast<const char*>(chosen), length) != "h2") return;
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_send_callback(callbacks, Send);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, Header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Closed);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Frame);
        // The session hands `this` back to each callback as its user pointer. The callbacks are
        // static members for that reason, and the object must stay at its address while the
        // session lives.
        nghttp2_session_client_new(&m_Session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        // A client has to open with a SETTINGS frame, here an empty one that leaves the protocol's
        // defaults in force. It is only queued: the first nghttp2_session_send, in Run or Flush,
        // puts it on the wire.
        nghttp2_submit_settings(m_Session, NGHTTP2_FLAG_NONE, nullptr, 0);
        m_Ok = true;
    }
    // A copy would free the same handles twice, and its session would still call back into the
    // first object.
    CH2Client(const CH2Client&) = delete;
    CH2Client& operator=(const CH2Client&) = delete;
    // Copes with a constructor that gave up halfway, hence the null checks. SSL_set_fd leaves the
    // socket to its caller, so SSL_free does not close it and it is closed here.
    ~CH2Client() {
        if (m_Session != nullptr) nghttp2_session_del(m_Session);
        if (m_Ssl != nullptr) SSL_free(m_Ssl);
        ::close(m_Fd);
        SSL_CTX_free(m_Context);
        // OpenSSL's error queue belongs to the thread. Errors left in it would mislead a later
        // SSL_get_error on the same thread, such as the next client's.
        ERR_clear_error();
    }

    bool Ok() const { return m_Ok; }

    // Queues a request as a new stream and returns its id, the key for Result and Cancel. Nothing
    // is sent yet, so several calls before one Run give concurrent streams.
    std::int32_t Submit(const CRequest& request, const std::string& authority) {
        m_Requests.push_back(request);
        // The data provider keeps a pointer to this copy and reads from it much later, during Run.
        // The list holds it at a fixed address, where a vector would move it when the next request
        // is added.
        CRequest& kept = m_Requests.back();
        std::vector<nghttp2_nv> fields;
        // A field holds bare pointers into its strings, and nghttp2 copies the bytes only in
        // nghttp2_submit_request. Whatever is passed here must live until that call.
        auto add = [&](const std::string& name, const std::string& value) {
            fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        // Named strings, since a literal passed to `add` would become a temporary that is gone
        // before the fields are submitted. The pseudo-headers also have to come before the
        // ordinary ones.
        static const std::string kMethod = ":method", kPath = ":path", kScheme = ":scheme", kHttps = "https",
                                 kAuthority = ":authority";
        add(kMethod, kept.m_Method);
        add(kPath, kept.m_Path);
        add(kScheme, kHttps);
        add(kAuthority, authority);
        for (const auto& [name, value] : kept.m_Headers) add(name, value);
        nghttp2_data_provider provider{};
        provider.source.ptr = &kept;
        provider.read_callback = ReadBody;
        // Without a provider the HEADERS frame itself ends the stream. With one, the stream ends
        // when ReadBody sets the EOF flag.
        std::int32_t id = nghttp2_submit_request(m_Session, nullptr, fields.data(), fields.size(),
                                                 kept.m_Body.empty() ? nullptr : &provider, nullptr);
        // Makes the entry now, so that Open counts the stream before anything has arrived for it.
        // Otherwise Run could find nothing open and return at once.
        m_Results[id];
        return id;
    }

    // Until every stream has closed, the connection ends, or a read times out.
    bool Run() {
        char buffer[16384];
        // Sending comes before the blocking read on each turn: requests, acknowledgements and
        // window updates queued by the previous turn have to go out, or both ends could wait for
        // each other. Body data held back by a full window goes out on the turn after the server's
        // WINDOW_UPDATE.
        while (Open() != 0) {
            if (nghttp2_session_send(m_Session) != 0) return false;
            int count = SSL_read(m_Ssl, buffer, sizeof buffer);
            if (count <= 0) return false;
            if (nghttp2_session_mem_recv(m_Session, reinterpret_cast<std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(count)) < 0)
                return false;
        }
        return true;
    }

    // Meant for ids that Submit returned: an unknown id would add an entry that never closes, and
    // a later Run would wait for it.
    const CStreamResult& Result(std::int32_t id) { return m_Results[id]; }

    // Sends what is submitted, now.
    bool Flush() { return nghttp2_session_send(m_Session) == 0; }
    // The client gives up on stream `id` at once: RST_STREAM CANCEL.
    bool Cancel(std::int32_t id) {
        // Submitting only queues the reset, so the flush is what makes it reach the server at
        // once.
        return nghttp2_submit_rst_stream(m_Session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL) == 0 && Flush();
    }

    // After Run: reads (answering what the server sends) until the server
    // ends the connection; false when it is still open after `seconds`.
    bool AwaitEnd(int seconds) {
        // The time applies to each read, so every arrival of data starts it again. It also
        // replaces the constructor's 20 seconds for later reads.
        timeval timeout{seconds, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[16384];
        for (;;) {
            int count = SSL_read(m_Ssl, buffer, sizeof buffer);
            // A close_notify from the server is an orderly end. Otherwise errno decides: EAGAIN is
            // the receive timeout, with the connection still open, and another error counts as the
            // end.
            if (count <= 0) return SSL_get_error(m_Ssl, count) == SSL_ERROR_ZERO_RETURN || errno != EAGAIN;
            nghttp2_session_mem_recv(m_Session, reinterpret_cast<std::uint8_t*>(buffer),
                                     static_cast<std::size_t>(count));
            nghttp2_session_send(m_Session);
        }
    }
    bool GoAway() const { return m_GoAway; }

  private:
    // Counts the submitted streams that have not closed, whether by a full answer or by a reset.
    std::size_t Open() const {
        std::size_t open = 0;
        for (const auto& entry : m_Results) open += entry.second.m_Closed ? 0 : 1;
        return open;
    }
    // nghttp2 accepts a partial write and calls again for the rest. A failure here makes
    // nghttp2_session_send fail, which turns into false from Run or Flush.
    static ssize_t Send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
        auto* self = static_cast<CH2Client*>(user);
        int written = SSL_write(self->m_Ssl, data, static_cast<int>(length));
        return written > 0 ? written : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Runs once for each field, on whichever stream the frame names, as responses interleave. A
    // name that comes twice keeps its last value.
    static int Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
        auto* self = static_cast<CH2Client*>(user);
        std::string key(reinterpret_cast<const char*>(name), nameLength);
        std::string text(reinterpret_cast<const char*>(value), valueLength);
        CStreamResult& result = self->m_Results[frame->hd.stream_id];
        if (key == ":status")
            result.m_Status = text;
        else
            result.m_Headers[key] = text;
        return 0;
    }
    // Appends one piece of a response body. nghttp2 opens the windows again by itself as data is
    // received, because the session was made without the option that turns this off.
    static int Data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                    void* user) {
        static_cast<CH2Client*>(user)->m_Results[id].m_Body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    // Called for a normal end, with error 0, and for a reset, with its code. Both let Run finish,
    // so a true Run does not by itself mean that the request was answered.
    static int Closed(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
        CStreamResult& result = static_cast<CH2Client*>(user)->m_Results[id];
        result.m_Closed = true;
        result.m_Reset = error;
        return 0;
    }
    static int Frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<CH2Client*>(user)->m_GoAway = true;
        return 0;
    }
    // Gives nghttp2 the next piece of a request body, no more than `length`, which reflects the
    // frame size and the windows. With 300000 bytes left and a length of 16384, it copies 16384
    // and keeps 283616. The EOF flag goes with the last piece, so no empty frame is needed to end
    // the stream.
    static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* request = static_cast<CRequest*>(source->ptr);
        std::size_t count = std::min(length, request->m_Body.size());
        std::copy_n(request->m_Body.begin(), count, buffer);
        request->m_Body.erase(0, count);
        if (request->m_Body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    SSL_CTX* m_Context = nullptr;
    SSL* m_Ssl = nullptr;
    int m_Fd = -1;
    nghttp2_session* m_Session = nullptr;
    bool m_Ok = false;
    bool m_GoAway = false;
    std::list<CRequest> m_Requests;
    std::map<std::int32_t, CStreamResult> m_Results;
};

// A TLS server for each test. Declaration order matters: the environment's initializer takes its
// paths from the certificate, and the server is built last, with the settings in place, and goes
// first.
class HttpH2 : public ::testing::Test {
  protected:
    // The idle time is short, for the connections that wait for it.
    HttpH2()
        : m_Environment({{"TESSALOOM_TLS_CERT_FILE", m_Certificate.Cert().c_str()},
                         {"TESSALOOM_TLS_KEY_FILE", m_Certificate.Key().c_str()},
                         {"TESSALOOM_HTTP_IDLE_SECONDS", "1"}}) {}

    // Uses the host of the server's URL prefix and the port it was given, so that the request's
    // URL matches the prefix.
    std::string Authority() const { return "localhost:" + std::to_string(m_Server.Port()); }

    CCertificate m_Certificate;
    CEnvironment m_Environment;
    CQueueServer m_Server{{"https://localhost:{port}/"}};
};

// The record's facts of HTTP/2, after the echo's own lines.
void EchoWithIds(HANDLE queue, const HTTP_REQUEST& request) {
    // One name=value line for each fact, as Field looks them up. The flags are masked to the
    // HTTP/2 bit, so other flags on the record cannot upset the comparison.
    std::string text = "flags=" + std::to_string(request.Flags & HTTP_REQUEST_FLAG_HTTP2) +
                       "\nconnection=" + std::to_string(request.ConnectionId) +
                       "\nrequest=" + std::to_string(request.RequestId) + "\n";
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.pReason = "OK";
    response.ReasonLength = 2;
    // The lengths count bytes without a terminator: 12 for the name, 1 for the value. HTTP/2
    // allows only lower-case names, so the client must find this one as x-mixed-case.
    HTTP_UNKNOWN_HEADER mixed{12, 1, "X-Mixed-Case", "v"};
    response.Headers.UnknownHeaderCount = 1;
    response.Headers.pUnknownHeaders = &mixed;
    // Meaningless on HTTP/2: never sent (a client would reset the stream).
    response.Headers.KnownHeaders[HttpHeaderConnection] = {10, "keep-alive"};
    const HTTP_KNOWN_HEADER& cookie = request.Headers.KnownHeaders[HttpHeaderCookie];
    const HTTP_KNOWN_HEADER& host = request.Headers.KnownHeaders[HttpHeaderHost];
    text += "cookie=" + std::string(cookie.pRawValue, cookie.RawValueLength) + "\n";
    text += "host=" + std::string(host.pRawValue, host.RawValueLength) + "\n";
    text += "version=" + std::to_string(request.Version.MajorVersion) + "." +
            std::to_string(request.Version.MinorVersion) + "\n";
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    // Taken only after the last append, which could have moved the text. With no OVERLAPPED the
    // send is synchronous, so the local buffers need to live only until it returns.
    chunk.FromMemory.pBuffer = text.data();
    chunk.FromMemory.BufferLength = static_cast<ULONG>(text.size());
    response.EntityChunkCount = 1;
    response.pEntityChunks = &chunk;
    HttpSendHttpResponse(queue, request.RequestId, 0, &response, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace

// Eight streams share one connection and four workers, so answers may come in any order and are
// matched by stream id. The ids in the bodies then show one connection and eight separate
// requests.
TEST_F(HttpH2, StreamsOfOneConnectionAreRequestsOfTheirOwnOnTheSameConnectionId) {
    ASSERT_TRUE(m_Server.Ok());
    m_Server.Serve(EchoWithIds, 4);
    CH2Client client(m_Server.Port());
    ASSERT_TRUE(client.Ok());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 8; ++i) {
        CRequest request;
        request.m_Path = "/page" + std::to_string(i);
        // Two cookie fields, as HTTP/2 lets a client split them. For i = 3 the application must
        // see the single header "a=1; b=3".
        request.m_Headers = {{"cookie", "a=1"}, {"cookie", "b=" + std::to_string(i)}};
        ids.push_back(client.Submit(request, Authority()));
    }
    ASSERT_TRUE(client.Run());
    std::set<std::string> connections;
    std::set<std::string> requests;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const CStreamResult& result = client.Result(ids[i]);
        ASSERT_EQ(result.m_Status, "200") << result.m_Reset;
        const std::string& body = result.m_Body;
        EXPECT_EQ(Field(body, "flags"), std::to_string(HTTP_REQUEST_FLAG_HTTP2));
        EXPECT_EQ(Field(body, "version"), "2.0");
        EXPECT_EQ(Field(body, "host"), Authority());
        // Crumbs come back as one header, as a browser sends it over HTTP/1.1.
        EXPECT_EQ(Field(body, "cookie"), "a=1; b=" + std::to_string(i));
        connections.insert(Field(body, "connection"));
        requests.insert(Field(body, "request"));
        EXPECT_EQ(result.m_Headers.count("connection"), 0u);
        EXPECT_EQ(result.m_Headers.count("x-mixed-case"), 1u);
        EXPECT_EQ(result.m_Headers.count("server"), 1u);
    }
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_EQ(requests.size(), ids.size());
}

// Each body of 300000 bytes is well over the 65535-byte initial window, and each answer is 1200000
// bytes. Neither direction can finish unless windows are reopened and blocked senders resume, for
// three streams at once.
TEST_F(HttpH2, BodiesBeyondTheWindowsAndTheOutputBoundPassBothWays) {
    ASSERT_TRUE(m_Server.Ok());
    // The body read in small pieces, and answered in pieces after a head
    // with MORE_DATA: what the client sent, four times over.
    m_Server.Serve(
        [](HANDLE queue, const HTTP_REQUEST& request) {
            std::string body = ReadBody(queue, request);
            HTTP_RESPONSE response{};
            response.StatusCode = 200;
            response.pReason = "OK";
            response.ReasonLength = 2;
            ULONG result = HttpSendHttpResponse(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, &response,
                                                nullptr, nullptr, nullptr, 0, nullptr, nullptr);
            // The first three pieces carry MORE_DATA and the fourth does not, which completes the
            // response and closes the stream. A failed send ends the loop.
            for (int i = 0; i < 4 && result == NO_ERROR; ++i) {
                HTTP_DATA_CHUNK chunk{};
                chunk.DataChunkType = HttpDataChunkFromMemory;
                chunk.FromMemory.pBuffer = body.data();
                chunk.FromMemory.BufferLength = static_cast<ULONG>(body.size());
                result =
                    HttpSendResponseEntityBody(queue, request.RequestId, i < 3 ? HTTP_SEND_RESPONSE_FLAG_MORE_DATA : 0,
                                               1, &chunk, nullptr, nullptr, 0, nullptr, nullptr);
            }
        },
        3);
    CH2Client client(m_Server.Port());
    ASSERT_TRUE(client.Ok());
    std::vector<std::pair<std::int32_t, std::string>> sent;
    for (int i = 0; i < 3; ++i) {
        CRequest request;
        request.m_Method = "POST";
        request.m_Path = "/echo";
        // Each stream starts its pattern one letter further on (a, h, o for the first, b, i, p for
        // the second), so bytes that land in another stream's body show up in the comparison.
        for (int k = 0; k < 300000; ++k) request.m_Body.push_back(static_cast<char>('a' + (k * 7 + i) % 26));
        sent.emplace_back(client.Submit(request, Authority()), request.m_Body);
    }
    ASSERT_TRUE(client.Run());
    for (const auto& [id, body] : sent) {
        const CStreamResult& result = client.Result(id);
        ASSERT_EQ(result.m_Status, "200") << result.m_Reset;
        EXPECT_EQ(result.m_Body, body + body + body + body);
    }
}

// NTLM logs in a connection and not a request, which does not work where streams share one. Such a
// challenge must become a reset that sends the client to HTTP/1.1, and the path picks which
// challenge the handler gives.
TEST_F(HttpH2, LoginsThatAuthenticateTheConnectionAreResetForHttp11) {
    ASSERT_TRUE(m_Server.Ok());
    m_Server.Serve([](HANDLE queue, const HTTP_REQUEST& request) {
        std::string path(request.pRawUrl, request.RawUrlLength);
        // The three cases are NTLM, Negotiate with a token and Negotiate alone. The token is what
        // separates the second, which is reset, from the third, which is delivered.
        std::string challenge = path == "/ntlm"     ? "NTLM"
                                : path == "/spnego" ? "Negotiate TlRMTVNTUAACAAAA"
                                                    : "Negotiate";
        HTTP_RESPONSE response{};
        response.StatusCode = 401;
        response.pReason = "Unauthorized";
        response.ReasonLength = 12;
        response.Headers.KnownHeaders[HttpHeaderWwwAuthenticate] = {static_cast<USHORT>(challenge.size()),
                                                                    challenge.c_str()};
        HttpSendHttpResponse(queue, request.RequestId, 0, &response, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    });
    CH2Client client(m_Server.Port());
    ASSERT_TRUE(client.Ok());
    CRequest ntlm, spnego, negotiate;
    ntlm.m_Path = "/ntlm";
    spnego.m_Path = "/spnego";
    negotiate.m_Path = "/negotiate";
    std::int32_t ntlmId = client.Submit(ntlm, Authority());
    std::int32_t spnegoId = client.Submit(spnego, Authority());
    std::int32_t negotiateId = client.Submit(negotiate, Authority());
    ASSERT_TRUE(client.Run());
    EXPECT_EQ(client.Result(ntlmId).m_Reset, NGHTTP2_HTTP_1_1_REQUIRED);
    // The reset replaces the response: not even the 401 may reach the client first.
    EXPECT_EQ(client.Result(ntlmId).m_Status, "");
    EXPECT_EQ(client.Result(spnegoId).m_Reset, NGHTTP2_HTTP_1_1_REQUIRED);
    // A bare challenge is sent: the answer may be a one-leg Kerberos ticket.
    EXPECT_EQ(client.Result(negotiateId).m_Status, "401");
    EXPECT_EQ(client.Result(negotiateId).m_Headers.at("www-authenticate"), "Negotiate");
}

// Needs two workers, so that "/last" can be answered with the disconnect flag while "/later" is
// still asleep in the other. The connection has to outlive the flag until the second stream has
// its whole answer.
TEST_F(HttpH2, DisconnectEndsTheConnectionOnceItsStreamsAreAnswered) {
    ASSERT_TRUE(m_Server.Ok());
    m_Server.Serve(
        [](HANDLE queue, const HTTP_REQUEST& request) {
            std::string path(request.pRawUrl, request.RawUrlLength);
            // The other stream is answered after the one that ends the connection.
            if (path == "/later") std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Answer(queue, request, 200, path, "text/plain", path == "/last" ? HTTP_SEND_RESPONSE_FLAG_DISCONNECT : 0);
        },
        2);
    CH2Client client(m_Server.Port());
    ASSERT_TRUE(client.Ok());
    CRequest last, later;
    last.m_Path = "/last";
    later.m_Path = "/later";
    std::int32_t lastId = client.Submit(last, Authority());
    std::int32_t laterId = client.Submit(later, Authority());
    ASSERT_TRUE(client.Run());
    EXPECT_EQ(client.Result(lastId).m_Body, "/last");
    EXPECT_EQ(client.Result(laterId).m_Body, "/later");
    EXPECT_TRUE(client.AwaitEnd(5));
    EXPECT_TRUE(client.GoAway());
}

// The fixture's idle time is one second, and the wait of ten leaves room for a slow machine. A
// request is served first, so the idle time runs on a connection that has been used.
TEST_F(HttpH2, AConnectionWithNoStreamForTheIdleTimeGetsGoAwayAndEnds) {
    ASSERT_TRUE(m_Server.Ok());
    m_Server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 200, "x"); });
    CH2Client client(m_Server.Port());
    ASSERT_TRUE(client.Ok());
    std::int32_t id = client.Submit(CRequest{}, Authority());
    ASSERT_TRUE(client.Run());
    EXPECT_EQ(client.Result(id).m_Status, "200");
    EXPECT_TRUE(client.AwaitEnd(10));
    EXPECT_TRUE(client.GoAway());
}

// Streams waiting in the queue hold their windows full of body; the one a
// worker reads must still get its body (the connection's window is not
// theirs to hold), with fewer workers than streams and a connection window
// no larger than one stream's.
TEST(HttpH2Bodies, QueuedStreamsDoNotHoldTheConnectionWindowFromTheOneBeingRead) {
    CCertificate certificate;
    // The connection window, 65535 bytes, is less than one body of 100000. If a queued stream kept
    // what it had received charged to that window, the stream being read could get no more, and
    // the 3-second body time would end it.
    CEnvironment environment({{"TESSALOOM_TLS_CERT_FILE", certificate.Cert().c_str()},
                              {"TESSALOOM_TLS_KEY_FILE", certificate.Key().c_str()},
                              {"TESSALOOM_HTTP2_CONNECTION_WINDOW_BYTES", "65535"},
                              {"TESSALOOM_HTTP_ENTITY_BODY_SECONDS", "3"}});
    CQueueServer server({"https://localhost:{port}/"});
    ASSERT_TRUE(server.Ok());
    server.Serve(
        [](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 200, ReadBody(queue, request)); });
    CH2Client client(server.Port());
    ASSERT_TRUE(client.Ok());
    std::vector<std::pair<std::int32_t, std::string>> sent;
    for (int i = 0; i < 4; ++i) {
        CRequest request;
        request.m_Method = "POST";
        // A letter for each stream, so a body mixed with another stream's data would not compare
        // equal.
        request.m_Body.assign(100000, static_cast<char>('a' + i));
        sent.emplace_back(client.Submit(request, "localhost:" + std::to_string(server.Port())), request.m_Body);
    }
    ASSERT_TRUE(client.Run());
    for (const auto& [id, body] : sent) {
        EXPECT_EQ(client.Result(id).m_Status, "200") << client.Result(id).m_Reset;
        EXPECT_EQ(client.Result(id).m_Body, body);
    }
}

// Each stream a client opens and resets at once leaves its entry in the queue
// until a receiver skips it: one connection's resets must not fill the queue
// for everyone else.
TEST(HttpH2Resets, StreamsResetAtOnceDoNotFillTheQueueForOtherClients) {
    CCertificate certificate;
    // Fifty resets against a queue of 30: if each left an entry that counted, the queue would be
    // full before the second client came. The client resets each stream before it opens the next,
    // so it has no more than one open, well under the limit of 10.
    CEnvironment environment({{"TESSALOOM_TLS_CERT_FILE", certificate.Cert().c_str()},
                              {"TESSALOOM_TLS_KEY_FILE", certificate.Key().c_str()},
                              {"TESSALOOM_HTTP_QUEUE_LENGTH", "30"},
                              {"TESSALOOM_HTTP2_MAX_STREAMS", "10"}});
    CQueueServer server({"https://localhost:{port}/"});
    ASSERT_TRUE(server.Ok());
    const std::string authority = "localhost:" + std::to_string(server.Port());
    // Nobody receives yet, so every entry the resets leave stays.
    CH2Client flood(server.Port());
    ASSERT_TRUE(flood.Ok());
    for (int i = 0; i < 50; ++i) {
        CRequest request;
        request.m_Path = "/reset" + std::to_string(i);
        std::int32_t id = flood.Submit(request, authority);
        // The request goes out before its reset, so the server sees the stream open first. A reset
        // queued behind an unsent request could cancel it within the client.
        ASSERT_TRUE(flood.Flush());
        ASSERT_TRUE(flood.Cancel(id));
    }
    // Until the server has read them all: it answers nothing more.
    flood.AwaitEnd(1);
    CH2Client honest(server.Port());
    ASSERT_TRUE(honest.Ok());
    std::int32_t id = honest.Submit(CRequest{}, authority);
    ASSERT_TRUE(honest.Flush());
    // Gives the request time to reach the queue while nobody receives. Had the workers started
    // sooner, they could have skipped the leftover entries first, and the request would not have
    // met them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 200, "served"); });
    ASSERT_TRUE(honest.Run());
    EXPECT_EQ(honest.Result(id).m_Status, "200") << honest.Result(id).m_Reset;
}
