// The receive loop: buffer growth for large request heads, clients that leave
// in the middle, and the hand-over of each request buffer to its task.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpApi.h"
#include "server/CServer.h"
#include "support/LoopbackClient.h"

namespace {

using namespace TestSupport;

class CInlinePool {
  public:
    CInlinePool(std::size_t, bool, bool, bool) {}
    void Start() {}
    void SetThreadCount(std::size_t) {}
    template <typename F, typename... Args>
    std::future<void> Submit(F&& f, Args&&... args) {
        std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
        return {};
    }
    template <typename F, typename... Args>
    std::future<void> SubmitWithLimit(std::size_t, F&& f, Args&&... args) {
        return Submit(std::forward<F>(f), std::forward<Args>(args)...);
    }
};

struct CSeen {
    std::string m_Url;
    std::size_t m_BufferSize;
    long m_BufferUses;  // references to the buffer while the handler runs
};

class CRecordingServer : public HTTPServer::CServer<CInlinePool> {
  public:
    CRecordingServer() : CServer(1, true, false, false) {}
    ~CRecordingServer() override { Stop(); }

    std::vector<CSeen> Seen() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Seen;
    }

  protected:
    void ProcessRequest(std::shared_ptr<HTTPServer::CRequestBuffer> buffer) override {
        const auto* request = reinterpret_cast<const HTTP_REQUEST*>(buffer->data());
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            std::u16string url(request->CookedUrl.pAbsPath);
            m_Seen.push_back({std::string(url.begin(), url.end()), buffer->size(), buffer.use_count()});
        }
        CServer::ProcessRequest(std::move(buffer));
    }

  private:
    std::mutex m_Lock;
    std::vector<CSeen> m_Seen;
};

class CServerReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), 0u);
        ASSERT_EQ(StartOnFreePort(
                      m_Port,
                      [&](std::uint16_t port) { return m_Server.Start({u"http://127.0.0.1:" + Digits(port) + u"/"}); }),
                  S_OK);
    }
    void TearDown() override {
        m_Server.Stop();
        HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    }
    static std::u16string Digits(std::uint16_t port) {
        std::string text = std::to_string(port);
        return std::u16string(text.begin(), text.end());
    }
    std::string BigHeader() const { return "X-Filler: " + std::string(std::size_t{10} * 1024, 'f') + "\r\n"; }

    std::uint16_t m_Port = 0;
    CRecordingServer m_Server;
};

TEST_F(CServerReceive, LargeHeadIsFetchedAgainIntoALargerBufferThatStays) {
    EXPECT_EQ(Exchange(m_Port, Request("GET", "/small1", m_Port)).m_Status, 200);
    CResponse big = Exchange(m_Port, Request("GET", "/big", m_Port, BigHeader()));
    EXPECT_EQ(big.m_Status, 200);
    EXPECT_EQ(Exchange(m_Port, Request("GET", "/small2", m_Port)).m_Status, 200);

    std::vector<CSeen> seen = m_Server.Seen();
    ASSERT_EQ(seen.size(), 3u);  // the large request is handled once
    EXPECT_EQ(seen[0].m_Url, "/small1");
    EXPECT_EQ(seen[0].m_BufferSize, HTTPServer::kInitialReceiveBufferSize);
    EXPECT_EQ(seen[1].m_Url, "/big");
    EXPECT_GT(seen[1].m_BufferSize, 10u * 1024);
    EXPECT_EQ(seen[2].m_Url, "/small2");
    EXPECT_EQ(seen[2].m_BufferSize, seen[1].m_BufferSize);
    // The task holds the only reference: the loop gave its own away.
    for (const CSeen& s : seen) EXPECT_EQ(s.m_BufferUses, 1);
}

TEST_F(CServerReceive, ClientsLeavingWithLargeHeadsDoNotStopTheServer) {
    // Whether a client is gone before the first receive or between the two is
    // up to timing; either way the loop must go back to new requests.
    for (int i = 0; i < 20; ++i) {
        SendAndReset(m_Port, Request("GET", "/gone", m_Port, BigHeader()));
    }
    EXPECT_EQ(Exchange(m_Port, Request("GET", "/after", m_Port)).m_Status, 200);
}

// Every receive fails: the platform refuses flags it does not know.
class CFailingReceiveServer : public HTTPServer::CServer<CInlinePool> {
  public:
    CFailingReceiveServer() : CServer(1, true, false, false) { m_ReceiveFlags = 0x80; }
    ~CFailingReceiveServer() override { Stop(); }
};

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(CServerFailingReceive, AReceiveThatKeepsFailingDoesNotSpinACore) {
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), 0u);
    {
        CFailingReceiveServer server;
        std::uint16_t port = 0;
        ASSERT_EQ(StartOnFreePort(port,
                                  [&](std::uint16_t chosen) {
                                      std::string digits = std::to_string(chosen);
                                      return server.Start(
                                          {u"http://127.0.0.1:" + std::u16string(digits.begin(), digits.end()) + u"/"});
                                  }),
                  S_OK);
        // Over two seconds of failures, a loop that retried at once would take
        // a whole core; the pauses leave a small fraction of it.
        double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double used = ProcessCpuSeconds() - before;
        EXPECT_LT(used, 0.5) << "CPU seconds used while every receive failed";
        server.Stop();
    }
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
}

}  // namespace
