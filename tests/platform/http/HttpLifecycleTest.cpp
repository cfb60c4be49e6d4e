// The layer's life: what HttpTerminate leaves behind, the minimum send rate,
// many clients and application threads at once.
#include "HttpTestSupport.h"

#include <dirent.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "TlsTestSupport.h"
#include "platform/Files.h"

using namespace HttpTest;

namespace {

std::size_t CountEntries(const char* directory) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// Connects over and over until `stop`, sends a request on each connection
// (after its TLS handshake, when `context` is given) and leaves at once.
void ConnectUntilStopped(std::uint16_t port, SSL_CTX* context, const std::atomic<bool>& stop,
                         std::atomic<int>& connected) {
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    while (!stop.load()) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ++connected;
            if (context != nullptr) {
                SSL* ssl = SSL_new(context);
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1) SSL_write(ssl, request.data(), static_cast<int>(request.size()));
                SSL_free(ssl);
                ERR_clear_error();
            } else {
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }
}

}  // namespace

TEST(HttpLifecycle, TerminateLeavesNoThreadSocketOrDescriptor) {
    // A sanitizer starts a helper thread with the first thread a process
    // creates; let that happen before counting.
    std::thread([] {}).join();
    std::size_t threads = CountEntries("/proc/self/task");
    std::size_t descriptors = CountEntries("/proc/self/fd");
    {
        std::vector<std::unique_ptr<CClient>> clients;
        {
            CQueueServer server({"http://localhost:{port}/", "http://+:{port}/wild/"});
            ASSERT_TRUE(server.Ok());
            server.Serve(Echo, 2);
            // Connections in every state when the layer ends: kept alive
            // after a response, in the middle of a head, waiting in the
            // queue, and a response the client does not read.
            for (int i = 0; i < 3; ++i) {
                clients.push_back(std::make_unique<CClient>(server.Port()));
                ASSERT_TRUE(clients.back()->Send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
                CResponse response;
                ASSERT_TRUE(clients.back()->Read(response));
            }
            clients.push_back(std::make_unique<CClient>(server.Port()));
            ASSERT_TRUE(clients.back()->Send("GET /partial HTTP/1.1\r\nHo"));
            clients.push_back(std::make_unique<CClient>(server.Port()));
            int small = 4096;
            ::setsockopt(clients.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ASSERT_TRUE(
                clients.back()->Send("POST /big HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4000000\r\n\r\n" +
                                     std::string(4000000, 'b')));
        }
        for (const auto& client : clients) EXPECT_TRUE(client->ReadsEnd());
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
}

TEST(HttpLifecycle, OperationsOutsideInitializeAndReferenceCounting) {
    HTTP_SERVER_SESSION_ID session = 0;
    EXPECT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION{1, 0}, HTTP_INITIALIZE_SERVER, nullptr), ERROR_REVISION_MISMATCH);
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
    ASSERT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0), NO_ERROR);
    EXPECT_NE(session, HTTP_NULL_ID);
    HTTP_URL_GROUP_ID group = 0;
    EXPECT_EQ(HttpCreateUrlGroup(session + 1000, &group, 0), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(HttpCreateUrlGroup(session, &group, 0), NO_ERROR);
    EXPECT_NE(group, HTTP_NULL_ID);
    HANDLE queue = nullptr;
    EXPECT_EQ(HttpCreateRequestQueue(HTTPAPI_VERSION_2, u"named", nullptr, 0, &queue), ERROR_NOT_SUPPORTED);
    ASSERT_EQ(HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &queue), NO_ERROR);
    HTTP_BINDING_INFO binding{};
    binding.Flags.Present = 1;
    binding.RequestQueueHandle = queue;
    EXPECT_EQ(sizeof binding, 16u);
    EXPECT_EQ(HttpSetUrlGroupProperty(group, HttpServerBindingProperty, &binding, 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpSetUrlGroupProperty(group, HttpServerBindingProperty, &binding, sizeof binding), NO_ERROR);
    EXPECT_EQ(HttpCloseRequestQueue(queue), NO_ERROR);
    EXPECT_EQ(HttpCloseRequestQueue(queue), ERROR_INVALID_HANDLE);
    EXPECT_EQ(HttpCloseUrlGroup(group), NO_ERROR);
    EXPECT_EQ(HttpCloseUrlGroup(group), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpCloseServerSession(session), NO_ERROR);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
}

TEST(HttpLifecycle, AClientTooSlowForTheMinimumSendRateIsCutOff) {
    // At this rate even the one second every send is allowed runs out.
    CEnvironment environment({{"TESSALOOM_HTTP_MIN_SEND_RATE", "1000000000"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    const std::string body(32 << 20, 's');
    std::atomic<ULONG> result{1};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) { result = Answer(queue, request, 200, body); });
    CClient client(server.Port());
    int small = 4096;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The application's call returned although the client read nothing.
    while (result == 1) std::this_thread::yield();
    EXPECT_EQ(result.load(), NO_ERROR);
    pollfd wait{client.Fd(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&wait, 1, 30000), 1);
    EXPECT_TRUE(client.ReadsEnd());
    EXPECT_LT(client.Pending().size(), body.size());
}

TEST(HttpLifecycle, AClientReadingAboveTheMinimumSendRateIsNeverCutOff) {
    // The rate counts what the client has taken since the response began:
    // a client reading at four times the rate keeps its connection, even
    // while the socket waits for room after it first filled.
    CEnvironment environment({{"TESSALOOM_HTTP_MIN_SEND_RATE", "200000"}});
    // Before the server: its handler may still be inside the send when the
    // client has read everything, and the server joins it when it goes.
    const std::string body(4 << 20, 'r');
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 200, body); });
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    std::size_t received = 0;
    char chunk[16384];
    // Paced to 800 KB/s; the pace is the client's, nothing is measured.
    while (received < body.size() + 100) {
        ssize_t count = ::recv(client.Fd(), chunk, sizeof chunk, 0);
        if (count <= 0) break;
        received += static_cast<std::size_t>(count);
        std::this_thread::sleep_until(start + std::chrono::microseconds(received * 1000000 / 800000));
    }
    EXPECT_GT(received, body.size());
}

TEST(HttpLifecycle, ManyClientsAndApplicationThreadsAtOnce) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo, 4);
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            CClient client(server.Port());
            for (int i = 0; i < 40; ++i) {
                std::string path = "/" + std::to_string(c) + "/" + std::to_string(i);
                bool post = i % 3 == 0;
                std::string request = (post ? "POST " : "GET ") + path + " HTTP/1.1\r\nHost: h\r\n";
                request += post ? "Content-Length: 4\r\n\r\nbody" : "\r\n";
                if (!client.Send(request)) return;
                CResponse response;
                if (!client.Read(response)) return;
                if (Field(response.m_Body, "path") == path && (!post || Field(response.m_Body, "body") == "body"))
                    ++good;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(good.load(), 8 * 40);
}

// Connections keep arriving while the layer ends, from listeners and from TLS
// handshakes that finish late: every one must be closed with the rest, none
// left to outlive the layer's I/O threads. The race is rare in one round;
// TESSALOOM_TEST_TERMINATE_ROUNDS asks for more (a sanitizer build sees a
// connection that outlived the layer as a use after free).
TEST(HttpLifecycle, TerminateWhileClientsConnectAndHandshakesFinish) {
    int rounds = 20;
    if (const char* value = std::getenv("TESSALOOM_TEST_TERMINATE_ROUNDS")) rounds = std::atoi(value);
    CCertificate certificate;
    CEnvironment environment({{"TESSALOOM_TLS_CERT_FILE", certificate.Cert().c_str()},
                              {"TESSALOOM_TLS_KEY_FILE", certificate.Key().c_str()}});
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    for (int round = 0; round < rounds; ++round) {
        const std::uint16_t securePort = FreePort();
        CQueueServer server({"http://127.0.0.1:{port}/", "https://127.0.0.1:" + std::to_string(securePort) + "/"});
        ASSERT_TRUE(server.Ok());
        server.Serve(Echo, 2);
        std::atomic<bool> stop{false};
        std::atomic<int> connected{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 14; ++i)
            clients.emplace_back(ConnectUntilStopped, i < 2 ? server.Port() : securePort, i < 2 ? nullptr : context,
                                 std::cref(stop), std::ref(connected));
        while (connected.load() < 12) std::this_thread::yield();
        server.Stop();
        stop = true;
        for (std::thread& client : clients) client.join();
    }
    SSL_CTX_free(context);
}

// A handle names a queue only while that queue is live: no other value is
// ever read as one, whatever memory it points to, or none.
TEST(HttpLifecycle, OnlyTheHandleOfALiveQueueIsTakenForOne) {
    HANDLE stale = nullptr;
    {
        CQueueServer ended;
        ASSERT_TRUE(ended.Ok());
        stale = ended.Queue();
    }
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    HANDLE file = CreateFileW(u"/proc/self/stat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE closed = nullptr;
    ASSERT_EQ(HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &closed), NO_ERROR);
    ASSERT_EQ(HttpCloseRequestQueue(closed), NO_ERROR);
    std::vector<std::uint64_t> block(64, 0);
    const std::pair<const char*, HANDLE> cases[] = {
        {"a file handle", file},
        {"the queue of a layer that has ended", stale},
        {"a closed queue", closed},
        {"a small number", reinterpret_cast<HANDLE>(std::uintptr_t{16})},
        {"memory of the caller's", block.data()},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
    };
    for (const auto& [name, handle] : cases) {
        SCOPED_TRACE(name);
        HTTP_RESPONSE response{};
        response.StatusCode = 200;
        ULONG sent = 0;
        EXPECT_EQ(HttpSendHttpResponse(handle, 1, 0, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr),
                  ERROR_INVALID_HANDLE);
        char body[16];
        ULONG bytes = 0;
        EXPECT_EQ(HttpReceiveRequestEntityBody(handle, 1, 0, body, sizeof body, &bytes, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(HttpShutdownRequestQueue(handle), ERROR_INVALID_HANDLE);
        HTTP_BINDING_INFO binding{};
        binding.Flags.Present = 1;
        binding.RequestQueueHandle = handle;
        EXPECT_EQ(HttpSetUrlGroupProperty(server.Group(), HttpServerBindingProperty, &binding, sizeof binding),
                  ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(CloseHandle(file));
    // The live queue still serves.
    server.Serve(Echo);
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Status, 200);
}
