// Stop with 100 requests in flight, on the real pool and the real HTTP layer:
// every handler that was running finishes and its client gets the whole
// response, the queued rest are dropped with their connections closed, Stop
// returns, and once the server is gone no descriptor or thread is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/HttpApi.h"
#include "server/CServer.h"
#include "support/LoopbackClient.h"
#include "threadpool/CThreadPool.h"

namespace {

using namespace TestSupport;

std::size_t Entries(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}

// The bound only keeps a broken server from hanging the test.
template <typename F>
bool Eventually(F condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class CGate {
  public:
    void Open() {
        std::lock_guard lock(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }
    void Wait() {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_Open; });
    }

  private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Open = false;
};

// The real pool, telling the test how many requests it was given and when
// Stop has begun to shrink it.
class CObservedPool : public Skelvane::CThreadPool {
  public:
    using CThreadPool::CThreadPool;

    void SetThreadCount(std::size_t count) {
        if (count == 0) m_StopBegun.Open();
        CThreadPool::SetThreadCount(count);
    }
    template <typename F, typename... Args>
    auto Submit(F&& f, Args&&... args) {
        auto future = CThreadPool::Submit(std::forward<F>(f), std::forward<Args>(args)...);
        m_Submitted.fetch_add(1);
        m_Submitted.notify_all();
        return future;
    }

    CGate m_StopBegun;
    std::atomic<int> m_Submitted{0};
};

constexpr int kWorkers = 4;
constexpr int kRequests = 100;

// Every handler waits at the gate, then answers with a body large enough to
// need more than one write.
class CGatedServer : public HTTPServer::CServer<CObservedPool> {
  public:
    CGatedServer() : CServer(kWorkers, true, false, false), m_Body(std::size_t{256} * 1024, 'b') {}
    ~CGatedServer() override { Stop(); }

    CObservedPool& Pool() { return m_ThreadPool; }
    std::atomic<int> m_Entered{0};
    std::atomic<int> m_Sent{0};
    CGate m_Release;

  protected:
    ULONG OnRequest(const HTTP_REQUEST* request) override {
        m_Entered.fetch_add(1);
        m_Entered.notify_all();
        m_Release.Wait();
        HTTP_RESPONSE response{};
        HRESULT result = SendResponse(&response, request->RequestId, 200, "OK", "text/plain", m_Body.data(),
                                      static_cast<ULONG>(m_Body.size()));
        if (result == S_OK) m_Sent.fetch_add(1);
        return static_cast<ULONG>(result);
    }

  private:
    std::string m_Body;
};

}  // namespace

TEST(InFlightShutdown, RunningHandlersFinishQueuedOnesAreDroppedAndNothingIsLeft) {
    // Counted before the layer starts and after it ends, so that what the
    // layer keeps for its whole life (the I/O threads and their reactor) counts too.
    // A sanitizer starts a helper thread with the first thread a process
    // creates; let that happen before counting.
    std::thread([] {}).join();
    std::size_t descriptors = Entries("/proc/self/fd");
    std::size_t threads = Entries("/proc/self/task");
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), 0u);
    {
        std::uint16_t port = 0;
        CGatedServer server;
        ASSERT_EQ(StartOnFreePort(port,
                                  [&](std::uint16_t chosen) {
                                      std::string prefix = Prefix(chosen);
                                      return server.Start({std::u16string(prefix.begin(), prefix.end())});
                                  }),
                  S_OK);

        std::vector<CResponse> responses(kRequests);
        std::vector<std::thread> clients;
        for (int i = 0; i < kRequests; ++i)
            clients.emplace_back(
                [&, i] { responses[i] = Exchange(port, Request("GET", "/" + std::to_string(i), port)); });
        // Every request is in the pool: the workers are inside handlers, the
        // others wait behind them.
        for (int seen = server.Pool().m_Submitted.load(); seen < kRequests; seen = server.Pool().m_Submitted.load())
            server.Pool().m_Submitted.wait(seen);
        for (int seen = server.m_Entered.load(); seen < kWorkers; seen = server.m_Entered.load())
            server.m_Entered.wait(seen);

        std::thread stopper([&] { server.Stop(); });
        server.Pool().m_StopBegun.Wait();
        server.m_Release.Open();
        stopper.join();
        for (std::thread& client : clients) client.join();

        int whole = 0;
        for (const CResponse& response : responses) {
            if (response.m_Status == 0) continue;  // dropped while queued
            EXPECT_EQ(response.m_Status, 200);
            EXPECT_EQ(response.m_Body.size(), 256u * 1024u) << "a running handler's response was cut short";
            ++whole;
        }
        EXPECT_GE(whole, kWorkers);
        EXPECT_EQ(whole, server.m_Sent.load()) << "a response was sent but not delivered, or the other way round";
        EXPECT_EQ(server.m_Sent.load(), server.m_Entered.load()) << "a handler that began did not finish";
        EXPECT_LT(server.m_Entered.load(), kRequests) << "queued requests were run after Stop";
    }
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/fd") <= descriptors; }))
        << Entries("/proc/self/fd") << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task") <= threads; }))
        << Entries("/proc/self/task") << " threads, " << threads << " before";
}
