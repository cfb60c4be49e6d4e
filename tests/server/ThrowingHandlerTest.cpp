// A handler that throws, through the real HTTP layer and the real pool: the
// exception stays in its task, the server goes on answering, and the
// connection of the request that got no answer is released when its client
// leaves or when the server stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/HttpApi.h"
#include "server/CServer.h"
#include "support/LoopbackClient.h"
#include "threadpool/CThreadPool.h"

namespace {

using namespace TestSupport;

// The sockets open in this process: the I/O contexts make their own
// descriptors lazily, so only sockets tell whether a connection was let go.
std::size_t OpenSocketCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

// The sockets among them, for a failure message.
std::string OpenSockets() {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:", 0) == 0) out += entry.path().filename().string() + "=" + target + " ";
    }
    return out;
}

// Polls a condition the server brings about by itself; the bound only keeps a
// broken server from hanging the test.
template <typename F>
bool Eventually(F condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// "/throw/runtime", "/throw/alloc" and "/throw/int" throw before any response
// is sent; everything else gets the default page.
class CThrowingServer : public HTTPServer::CServer<Skelvane::CThreadPool> {
  public:
    CThrowingServer() : CServer(2, false, false, false) {}
    ~CThrowingServer() override { Stop(); }

    std::atomic<int> m_Thrown{0};

  protected:
    ULONG OnRequest(const HTTP_REQUEST* request) override {
        std::u16string_view path(request->CookedUrl.pAbsPath, request->CookedUrl.AbsPathLength / sizeof(char16_t));
        if (path.substr(0, 7) != u"/throw/") return CServer::OnRequest(request);
        m_Thrown.fetch_add(1);
        m_Thrown.notify_all();
        if (path == u"/throw/alloc") throw std::bad_alloc();
        if (path == u"/throw/int") throw 42;
        throw std::runtime_error("handler failed");
    }
};

// A keep-alive connection that sends one request and stays open.
class CWaitingClient : public CClient {
  public:
    CWaitingClient(std::uint16_t port, const std::string& target) : CClient(port) {
        m_Sent = CClient::Connected() &&
                 Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    }

    // Connected, and the request went out.
    bool Connected() const { return m_Sent; }
    // True while nothing has arrived and the server has not closed.
    bool Silent() const {
        char byte;
        ssize_t n = ::recv(Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Blocks until the server closes: true for an end of stream or a reset
    // with no response bytes before it.
    bool ClosedWithoutAnswer() const {
        timeval bound{60, 0};
        ::setsockopt(Fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        char byte;
        ssize_t n = ::recv(Fd(), &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    bool m_Sent = false;
};

class ThrowingHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), 0u);
        ASSERT_EQ(StartOnFreePort(m_Port,
                                  [&](std::uint16_t port) {
                                      std::string prefix = Prefix(port);
                                      return m_Server.Start({std::u16string(prefix.begin(), prefix.end())});
                                  }),
                  S_OK);
    }
    void TearDown() override {
        m_Server.Stop();
        HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    }

    void WaitForThrows(int count) {
        for (int seen = m_Server.m_Thrown.load(); seen < count; seen = m_Server.m_Thrown.load())
            m_Server.m_Thrown.wait(seen);
    }

    std::uint16_t m_Port = 0;
    CThrowingServer m_Server;
};

}  // namespace

TEST_F(ThrowingHandler, TheServerKeepsAnsweringAfterEveryKindOfThrow) {
    int thrown = 0;
    for (const char* target : {"/throw/runtime", "/throw/alloc", "/throw/int"}) {
        SCOPED_TRACE(target);
        CWaitingClient client(m_Port, target);
        ASSERT_TRUE(client.Connected());
        WaitForThrows(++thrown);
        // Both workers are still there: more requests than workers are answered.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Exchange(m_Port, Request("GET", "/", m_Port)).m_Status, 200);
        // The handler is done and sent nothing: the client has no answer.
        EXPECT_TRUE(client.Silent());
    }
}

// The same server with one-second timers: a held request looks for its client
// when the connection's timer next fires, and an unanswered request whose
// client has closed its side is given the idle time.
class ThrowingHandlerShortTimers : public ThrowingHandler {
  protected:
    void SetUp() override {
        ::setenv("TESSALOOM_HTTP_IDLE_SECONDS", "1", 1);
        ::setenv("TESSALOOM_HTTP_HEADER_WAIT_SECONDS", "1", 1);
        ThrowingHandler::SetUp();
        ::unsetenv("TESSALOOM_HTTP_IDLE_SECONDS");
        ::unsetenv("TESSALOOM_HTTP_HEADER_WAIT_SECONDS");
    }
};

// A client that resets while its request is with the application (here: a
// handler that threw and will never answer) takes its connection with it.
TEST_F(ThrowingHandlerShortTimers, TheConnectionOfAnUnansweredRequestGoesWithItsResettingClient) {
    // No other connection has been made yet: only the listening sockets count.
    std::size_t before = OpenSocketCount();
    CWaitingClient client(m_Port, "/throw/runtime");
    ASSERT_TRUE(client.Connected());
    WaitForThrows(1);
    client.Reset();
    EXPECT_TRUE(Eventually([&] { return OpenSocketCount() <= before; }))
        << OpenSocketCount() << " sockets open, " << before << " before: " << OpenSockets();
}

// A client that only closes (FIN) may have half-closed and still wait for its
// answer, so it keeps its connection for the idle time; a request still
// unanswered then never will be, and the connection goes.
TEST_F(ThrowingHandlerShortTimers, TheConnectionOfAnUnansweredRequestGoesWithItsClosingClient) {
    std::size_t before = OpenSocketCount();
    CWaitingClient client(m_Port, "/throw/runtime");
    ASSERT_TRUE(client.Connected());
    WaitForThrows(1);
    client.Close();
    EXPECT_TRUE(Eventually([&] { return OpenSocketCount() <= before; }))
        << OpenSocketCount() << " sockets open, " << before << " before: " << OpenSockets();
}

// A client that is still there keeps waiting past the idle time.
TEST_F(ThrowingHandlerShortTimers, AClientStillThereKeepsItsUnansweredRequest) {
    CWaitingClient client(m_Port, "/throw/runtime");
    ASSERT_TRUE(client.Connected());
    WaitForThrows(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(client.Silent());
}

TEST_F(ThrowingHandler, StopReleasesARequestLeftWithoutAnswer) {
    CWaitingClient client(m_Port, "/throw/runtime");
    ASSERT_TRUE(client.Connected());
    WaitForThrows(1);
    m_Server.Stop();
    EXPECT_TRUE(client.ClosedWithoutAnswer());
}
