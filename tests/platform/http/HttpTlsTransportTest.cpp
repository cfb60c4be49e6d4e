// https connections read and write through OpenSSL: bytes OpenSSL already
// holds, a record the socket would not take, and large bodies both ways.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HttpTestSupport.h"
#include "TlsTestSupport.h"
#include "platform/core/Handle.h"

using namespace HttpTest;

namespace {

// A blocking TLS client on loopback. `receiveBuffer`, when given, is set
// before connecting, so that the server's socket fills after a few records.
class CTlsClient {
  public:
    // If the connect fails, this returns with m_Ssl still null, and Write and Fill hand m_Ssl
    // straight to OpenSSL. A test therefore has to check Connected() before any other call.
    explicit CTlsClient(std::uint16_t port, int receiveBuffer = 0) {
        m_Context = SSL_CTX_new(TLS_client_method());
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The size has to be set before the connect, because TCP settles its window scale during
        // the handshake. An explicit size also stops Linux from growing the buffer by itself while
        // the client is not reading.
        if (receiveBuffer != 0) ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // A server that stays silent for thirty seconds makes SSL_read fail, so a stalled response
        // ends as a failed assertion and not as a hang. It is set before SSL_connect, so the reads
        // of the handshake are bounded too.
        timeval timeout{30, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        m_Ssl = SSL_new(m_Context);
        SSL_set_fd(m_Ssl, m_Fd);
        m_Connected = SSL_connect(m_Ssl) == 1;
    }
    CTlsClient(const CTlsClient&) = delete;
    CTlsClient& operator=(const CTlsClient&) = delete;
    // SSL_set_fd does not give the descriptor to OpenSSL, so it is closed here after SSL_free.
    // OpenSSL's error queue belongs to the thread, and entries left by a failed call would confuse
    // the next client made on it, hence the clearing at the end.
    ~CTlsClient() {
        if (m_Ssl != nullptr) SSL_free(m_Ssl);
        ::close(m_Fd);
        SSL_CTX_free(m_Context);
        ERR_clear_error();
    }

    bool Connected() const { return m_Connected; }

    // One SSL_write for all of `bytes` that fit a record: what the server
    // then decrypts at once.
    bool Write(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            // OpenSSL cuts a longer buffer into records itself, so a block of 1 MiB takes one call
            // here and many records. The length is passed as an int, so a single string must stay
            // below 2 GiB. An empty string never gets here and counts as written.
            int count = SSL_write(m_Ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    // A response head; its body's length from Content-Length.
    bool ReadHead(std::string& head, std::uint64_t& length) {
        std::size_t end;
        // A read may bring part of the body, or the next pipelined response, along with the head.
        // What follows the blank line stays in m_Pending, where ReadSome or the next ReadHead
        // takes it up.
        while ((end = m_Pending.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return false;
        head = m_Pending.substr(0, end + 4);
        m_Pending.erase(0, end + 4);
        // The name is matched with exactly this case and one space, 16 characters in all, and
        // stoull stops at the line's end: "Content-Length: 3000\r\n" gives 3000. A head without
        // the field gives 0, which ReadResponse takes as an empty body.
        std::size_t field = head.find("Content-Length: ");
        length = field == std::string::npos ? 0 : std::stoull(head.substr(field + 16));
        return true;
    }

    // Up to `most` body bytes, from what is buffered first.
    std::string ReadSome(std::size_t most) {
        // The connection is read only when nothing is buffered, so the result is often shorter
        // than `most` and callers have to loop. With `most` above zero, an empty result means that
        // the read failed, timed out or found the connection closed.
        if (m_Pending.empty() && !Fill()) return {};
        std::string out = m_Pending.substr(0, most);
        m_Pending.erase(0, out.size());
        return out;
    }

    bool ReadResponse(std::string& head, std::string& body) {
        std::uint64_t length = 0;
        if (!ReadHead(head, length)) return false;
        body.clear();
        while (body.size() < length) {
            // Asking for no more than the body still lacks keeps the bytes of a following
            // pipelined response in m_Pending.
            std::string some = ReadSome(static_cast<std::size_t>(length - body.size()));
            if (some.empty()) return false;
            body += some;
        }
        return true;
    }

    // True when the server ended the session with close_notify after all
    // it sent was read.
    bool ReadsCloseNotify() {
        if (!m_Pending.empty()) return false;
        char byte = 0;
        int count = SSL_read(m_Ssl, &byte, 1);
        return count <= 0 && SSL_get_error(m_Ssl, count) == SSL_ERROR_ZERO_RETURN;
    }

  private:
    bool Fill() {
        // 16384 bytes is the most plaintext a TLS record carries, so one read can take a whole
        // record.
        char chunk[16384];
        int count = SSL_read(m_Ssl, chunk, sizeof chunk);
        if (count <= 0) return false;
        m_Pending.append(chunk, static_cast<std::size_t>(count));
        return true;
    }

    SSL_CTX* m_Context = nullptr;
    SSL* m_Ssl = nullptr;
    int m_Fd = -1;
    bool m_Connected = false;
    // Decrypted bytes not yet handed out, in the order of arrival. The first one is always the
    // next unread byte of the response stream, so whoever takes bytes must also erase them.
    std::string m_Pending;
};

// Bytes no two positions of which a shift or a lost record would leave equal.
char PatternByte(std::uint64_t position) {
    // 16384 * 131 is a multiple of 256, so the product alone would repeat from one full record to
    // the next. The quotient adds one per 16384 bytes: position 0 gives 0 and position 16384 gives
    // 1, so a dropped or doubled record changes the bytes that follow.
    return static_cast<char>((position * 131 + position / 16384) & 0xFF);
}

// `from` is a position in the whole body, so blocks made one after another join into the same
// bytes as one large call.
std::string Pattern(std::uint64_t from, std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = PatternByte(from + i);
    return out;
}

// A scratch file with `length` pattern bytes.
class CPatternFile {
  public:
    explicit CPatternFile(std::uint64_t length) {
        // mkstemp writes the chosen name over the X's, so this must be a writable array, and
        // m_Path can be taken from it only after the call.
        char name[] = "/tmp/tlstransportXXXXXX";
        int fd = ::mkstemp(name);
        m_Path = name;
        // Blocks of at most 1 MiB keep a file of 100 MiB from being built in memory.
        for (std::uint64_t done = 0; done < length;) {
            std::string block =
                Pattern(done, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1 << 20)));
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
            done += block.size();
        }
        ::close(fd);
    }
    CPatternFile(const CPatternFile&) = delete;
    CPatternFile& operator=(const CPatternFile&) = delete;
    ~CPatternFile() { ::unlink(m_Path.c_str()); }
    // Each call opens the file anew with an offset of its own, and the caller has to close the
    // handle. The path must still exist, so the object has to outlive the calls.
    HANDLE Open() const { return Platform::HandleFromFd(::open(m_Path.c_str(), O_RDONLY | O_CLOEXEC)); }

  private:
    std::string m_Path;
};

// A server on one https prefix, with the certificate and key it is to use named by environment
// variables.
class HttpTlsTransport : public ::testing::Test {
  protected:
    HttpTlsTransport()
        : m_Environment({{"TESSALOOM_TLS_CERT_FILE", m_Certificate.Cert().c_str()},
                         {"TESSALOOM_TLS_KEY_FILE", m_Certificate.Key().c_str()}}),
          m_Server({"https://127.0.0.1:{port}/"}) {}

    // The order of these three matters, since members are built in the order of declaration: the
    // environment takes its paths from the certificate, and both have to be there before the
    // server. Destruction runs the other way, so the server goes first.
    CCertificate m_Certificate;
    CEnvironment m_Environment;
    CQueueServer m_Server;
};

// The application's answer: the path, then what it read of the body, in
// reads of `piece` bytes.
void AnswerWithBody(HANDLE queue, const HTTP_REQUEST& request, std::size_t piece) {
    std::string body;
    std::vector<char> buffer(piece);
    for (;;) {
        // Reset for each call, so that a call that fails without setting the count adds nothing to
        // the body.
        ULONG bytes = 0;
        ULONG result = HttpReceiveRequestEntityBody(queue, request.RequestId, 0, buffer.data(),
                                                    static_cast<ULONG>(buffer.size()), &bytes, nullptr);
        // The bytes are kept before the result is looked at, so data that came with the last call
        // is not lost. The end of the body and a failure both leave the loop, and a body cut short
        // then shows in the client's comparison.
        body.append(buffer.data(), bytes);
        if (result != NO_ERROR) break;
    }
    Answer(queue, request, 200, std::string(request.pRawUrl, request.RawUrlLength) + " " + body);
}

}  // namespace

// What the client sends in one write arrives decrypted at once; whatever the
// connection does not take from OpenSSL must not wait for the socket, which
// stays silent.
TEST_F(HttpTlsTransport, BytesOpenSslAlreadyHoldsAreServedWithoutWaitingForTheSocket) {
    ASSERT_TRUE(m_Server.Ok());
    // Pieces of 7 bytes turn the body of 3000 into 428 full reads and one of 4, nearly all of them
    // for bytes that have long been decrypted.
    m_Server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { AnswerWithBody(queue, request, 7); });
    const std::string body = Pattern(0, 3000);
    // A request of exactly `size` bytes, padded by a header of its own.
    auto sized = [](const std::string& path, std::size_t size) {
        std::string start = "GET " + path + " HTTP/1.1\r\nHost: a\r\nX-Pad: ";
        // The 4 is the closing "\r\n\r\n". For "/4" the start is 33 bytes, so 4059 bytes of
        // padding bring the request to 4096. `size` must be at least start.size() + 4, or the
        // unsigned subtraction wraps.
        return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
    };
    struct CCase {
        const char* m_Name;
        std::string m_Bytes;
        // The answers expected, in the order of the requests. A request without a body is answered
        // by its path and a space, as in "/1 ".
        std::vector<std::string> m_Bodies;
    } cases[] = {
        {"three pipelined requests",
         "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\nGET /3 HTTP/1.1\r\nHost: a\r\n\r\n",
         {"/1 ", "/2 ", "/3 "}},
        // The connection's first read takes 4096 bytes: exactly the first
        // request, and the rest stays decrypted in OpenSSL.
        {"a first request as long as the first read",
         sized("/4", 4096) + "GET /5 HTTP/1.1\r\nHost: a\r\n\r\n",
         {"/4 ", "/5 "}},
        {"a body read in small pieces",
         "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 3000\r\n\r\n" + body,
         {"/b " + body}},
        {"a chunked body, then a request",
         "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
         "GET /d HTTP/1.1\r\nHost: a\r\n\r\n",
         {"/c hello", "/d "}},
    };
    // Each case gets its own connection, so bytes left over from one cannot help or hurt the next.
    for (const CCase& test : cases) {
        CTlsClient client(m_Server.Port());
        ASSERT_TRUE(client.Connected()) << test.m_Name;
        ASSERT_TRUE(client.Write(test.m_Bytes)) << test.m_Name;
        for (const std::string& expected : test.m_Bodies) {
            std::string head, got;
            // A server that waited for the socket while OpenSSL held the next request would never
            // answer it, and this read would fail once the client's receive timeout had passed.
            ASSERT_TRUE(client.ReadResponse(head, got)) << test.m_Name << ": " << expected;
            EXPECT_EQ(got, expected) << test.m_Name;
        }
    }
}

// The client reads nothing until the application's send has returned, so the
// socket fills mid-record and the layer finishes the response itself,
// repeating the record that would not go out.
TEST_F(HttpTlsTransport, ARecordTheFullSocketRefusedIsSentAgainAndTheResponseArrivesWhole) {
    ASSERT_TRUE(m_Server.Ok());
    const std::uint64_t kMemory = 3 << 20;
    const std::uint64_t kFile = 2 << 20;
    // The file holds the pattern for the longest case, 3 MiB from memory and then 2 MiB from the
    // file, so that the file's part can start at offset 3 MiB.
    CPatternFile file(kMemory + kFile);
    const std::string memory = Pattern(0, kMemory);
    struct CCase {
        const char* m_Name;
        bool m_Memory;
        bool m_File;
    } cases[] = {{"memory", true, false}, {"file", false, true}, {"memory, then file", true, true}};
    // The path names the case; each case's send result comes back by its promise.
    std::promise<ULONG> sent[std::size(cases)];
    m_Server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        // One digit is read, so "/2" picks cases[2], and the scheme holds for at most ten cases. A
        // promise takes a value only once, so each path may be requested just once.
        const std::size_t index = static_cast<std::size_t>(request.pRawUrl[1] - '0');
        const CCase& test = cases[index];
        HANDLE handle = file.Open();
        std::vector<HTTP_DATA_CHUNK> chunks;
        if (test.m_Memory) {
            HTTP_DATA_CHUNK chunk{};
            chunk.DataChunkType = HttpDataChunkFromMemory;
            chunk.FromMemory.pBuffer = const_cast<char*>(memory.data());
            chunk.FromMemory.BufferLength = static_cast<ULONG>(memory.size());
            chunks.push_back(chunk);
        }
        if (test.m_File) {
            HTTP_DATA_CHUNK chunk{};
            chunk.DataChunkType = HttpDataChunkFromFileHandle;
            // After the memory chunk the file continues at 3 MiB, where the memory's pattern
            // stops, so the client should see one unbroken pattern of 5 MiB. Alone, the file chunk
            // starts at 0.
            chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = test.m_Memory ? kMemory : 0;
            chunk.FromFileHandle.ByteRange.Length.QuadPart = kFile;
            chunk.FromFileHandle.FileHandle = handle;
            chunks.push_back(chunk);
        }
        // No Content-Length is given here, yet the client's ReadHead needs one to know how much to
        // read, so the layer has to work it out from the chunks.
        HTTP_RESPONSE response{};
        response.StatusCode = 200;
        response.pReason = "OK";
        response.ReasonLength = 2;
        response.EntityChunkCount = static_cast<USHORT>(chunks.size());
        // The response points into the vector, so nothing may be added to `chunks` from here until
        // the send has returned.
        response.pEntityChunks = chunks.data();
        ULONG bytes = 0;
        ULONG result =
            HttpSendHttpResponse(queue, request.RequestId, 0, &response, nullptr, &bytes, nullptr, 0, nullptr, nullptr);
        // The handle is closed before the promise is set, so the application no longer holds the
        // file when the client starts to read. What is still unsent must not depend on this
        // handle.
        CloseHandle(handle);
        sent[index].set_value(result);
    });
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const CCase& test = cases[index];
        CTlsClient client(m_Server.Port(), 4096);
        ASSERT_TRUE(client.Connected()) << test.m_Name;
        ASSERT_TRUE(client.Write("GET /" + std::to_string(index) + " HTTP/1.1\r\nHost: a\r\n\r\n")) << test.m_Name;
        // Waiting here is what keeps the client from draining the socket during the send. The wait
        // has no time limit of its own, so the handler must set the promise whatever the send
        // returns.
        EXPECT_EQ(sent[index].get_future().get(), static_cast<ULONG>(NO_ERROR)) << test.m_Name;
        std::string head, body;
        ASSERT_TRUE(client.ReadResponse(head, body)) << test.m_Name;
        std::string expected = (test.m_Memory ? memory : std::string()) +
                               (test.m_File ? Pattern(test.m_Memory ? kMemory : 0, kFile) : std::string());
        // The sizes are compared first for a readable message. The contents go through
        // EXPECT_TRUE, because EXPECT_EQ would print megabytes of pattern on a mismatch.
        EXPECT_EQ(body.size(), expected.size()) << test.m_Name;
        EXPECT_TRUE(body == expected) << test.m_Name;
    }
}

// The body is made, checked and sent in blocks, so neither the client nor the handler ever holds
// all 100 MiB. The handler reads the upload to its end before it answers, which lets the client
// write everything before it starts to read.
TEST_F(HttpTlsTransport, AHundredMegabyteBodyGoesBothWays) {
    ASSERT_TRUE(m_Server.Ok());
    const std::uint64_t kSize = 100ull << 20;
    CPatternFile file(kSize);
    std::uint64_t received = 0;
    bool intact = true;
    m_Server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        std::vector<char> buffer(65536);
        for (;;) {
            ULONG bytes = 0;
            ULONG result = HttpReceiveRequestEntityBody(queue, request.RequestId, 0, buffer.data(),
                                                        static_cast<ULONG>(buffer.size()), &bytes, nullptr);
            // `received` still counts only the earlier calls here, so received + i is the byte's
            // position in the whole body. Once false, `intact` stays false.
            for (ULONG i = 0; i < bytes; ++i) intact = intact && buffer[i] == PatternByte(received + i);
            received += bytes;
            // As in AnswerWithBody, the bytes are checked and counted before the result may end
            // the loop.
            if (result != NO_ERROR) break;
        }
        HANDLE handle = file.Open();
        HTTP_DATA_CHUNK chunk{};
        chunk.DataChunkType = HttpDataChunkFromFileHandle;
        chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = 0;
        chunk.FromFileHandle.ByteRange.Length.QuadPart = kSize;
        chunk.FromFileHandle.FileHandle = handle;
        HTTP_RESPONSE response{};
        response.StatusCode = 200;
        response.pReason = "OK";
        response.ReasonLength = 2;
        response.EntityChunkCount = 1;
        response.pEntityChunks = &chunk;
        ULONG bytes = 0;
        HttpSendHttpResponse(queue, request.RequestId, 0, &response, nullptr, &bytes, nullptr, 0, nullptr, nullptr);
        CloseHandle(handle);
    });
    CTlsClient client(m_Server.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Write("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
    for (std::uint64_t done = 0; done < kSize;) {
        std::string block = Pattern(done, static_cast<std::size_t>(std::min<std::uint64_t>(kSize - done, 1 << 20)));
        ASSERT_TRUE(client.Write(block));
        done += block.size();
    }
    std::string head;
    std::uint64_t length = 0;
    ASSERT_TRUE(client.ReadHead(head, length));
    ASSERT_EQ(length, kSize) << head;
    std::uint64_t got = 0;
    bool same = true;
    while (got < kSize) {
        // At most 1 MiB is asked for, but a call gives back no more than one Fill has buffered, so
        // `got` grows by the size actually returned.
        std::string some = client.ReadSome(static_cast<std::size_t>(std::min<std::uint64_t>(kSize - got, 1 << 20)));
        ASSERT_FALSE(some.empty()) << "after " << got;
        for (std::size_t i = 0; i < some.size(); ++i) same = same && some[i] == PatternByte(got + i);
        got += some.size();
    }
    EXPECT_TRUE(same);
    // `received` and `intact` are plain variables that the handler writes, so the server is
    // stopped before they are read.
    m_Server.Stop();
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(intact);
}

// One application thread waits for a body the client holds back while
// another sends the response into a socket that fills: both use the session,
// and which readiness the wait needs is the session's state, written by the
// send. (ThreadSanitizer tells whether they share it safely.)
TEST_F(HttpTlsTransport, ABodyWaitAndAResponseSentFromAnotherThreadShareTheSession) {
    ASSERT_TRUE(m_Server.Ok());
    const std::string memory = Pattern(0, 4 << 20);
    std::promise<ULONG> sent;
    std::promise<ULONG> read;
    m_Server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        std::thread reader([&] {
            char buffer[16];
            ULONG bytes = 0;
            read.set_value(
                HttpReceiveRequestEntityBody(queue, request.RequestId, 0, buffer, sizeof buffer, &bytes, nullptr));
        });
        // Long enough for the reader to be waiting for the body.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        HTTP_DATA_CHUNK chunk{};
        chunk.DataChunkType = HttpDataChunkFromMemory;
        chunk.FromMemory.pBuffer = const_cast<char*>(memory.data());
        chunk.FromMemory.BufferLength = static_cast<ULONG>(memory.size());
        HTTP_RESPONSE response{};
        response.StatusCode = 200;
        response.pReason = "OK";
        response.ReasonLength = 2;
        response.EntityChunkCount = 1;
        response.pEntityChunks = &chunk;
        ULONG bytes = 0;
        sent.set_value(HttpSendHttpResponse(queue, request.RequestId, 0, &response, nullptr, &bytes, nullptr, 0,
                                            nullptr, nullptr));
        reader.join();
    });
    {
        CTlsClient client(m_Server.Port(), 4096);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Write("PUT /up HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
        EXPECT_EQ(sent.get_future().get(), static_cast<ULONG>(NO_ERROR));
        std::string head, body;
        ASSERT_TRUE(client.ReadResponse(head, body));
        EXPECT_NE(head.find("100 Continue"), std::string::npos) << head;
        ASSERT_TRUE(client.ReadResponse(head, body));
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
        EXPECT_TRUE(body == memory);
    }
    // The client has gone without its body: the reader's wait ends.
    EXPECT_EQ(read.get_future().get(), static_cast<ULONG>(ERROR_CONNECTION_INVALID));
}

// Records the socket did not take wait in the session, ahead of anything
// else: the last of a response goes before the close that ends it and before
// the next response. The client reads slowly from a small buffer, so that
// the socket is full when the last batch of the response is sent.
TEST_F(HttpTlsTransport, RecordsLeftByAFullSocketGoBeforeTheCloseAndTheNextResponse) {
    ASSERT_TRUE(m_Server.Ok());
    const std::string body = Pattern(0, (6 << 20) - 1000);
    m_Server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        const std::string path(request.pRawUrl, request.RawUrlLength);
        Answer(queue, request, 200, path == "/next" ? "next" : body);
    });
    for (bool close : {true, false}) {
        const char* name = close ? "then the close" : "then the next response";
        CTlsClient client(m_Server.Port(), 4096);
        ASSERT_TRUE(client.Connected()) << name;
        ASSERT_TRUE(client.Write(close ? "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                                       : "GET /big HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n"))
            << name;
        std::string head;
        std::uint64_t length = 0;
        ASSERT_TRUE(client.ReadHead(head, length)) << name;
        ASSERT_EQ(length, body.size()) << name;
        std::string got;
        while (got.size() < length) {
            std::string some = client.ReadSome(std::min<std::size_t>(16384, length - got.size()));
            ASSERT_FALSE(some.empty()) << name << ": after " << got.size();
            got += some;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_TRUE(got == body) << name;
        if (close) {
            EXPECT_TRUE(client.ReadsCloseNotify()) << name;
        } else {
            ASSERT_TRUE(client.ReadResponse(head, got)) << name;
            EXPECT_EQ(got, "next") << name;
        }
    }
}
