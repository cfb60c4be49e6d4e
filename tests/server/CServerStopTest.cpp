// Stop with the real thread pool: a handler that is running when Stop begins
// still sends its response; queued requests are dropped; a receiving thread
// waiting for queue room (SubmitWithLimit) does not hold Stop up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpApi.h"
#include "server/CServer.h"
#include "support/LoopbackClient.h"
#include "threadpool/CThreadPool.h"

namespace {

using namespace TestSupport;

// A one-shot signal between threads.
class CEvent {
  public:
    void Set() {
        std::lock_guard lock(m_Lock);
        m_Set = true;
        m_Changed.notify_all();
    }
    void Wait() {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_Set; });
    }

  private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Set = false;
};

// The real pool, telling the test when the server submits and when it stops.
class CObservedPool : public Skelvane::CThreadPool {
  public:
    using CThreadPool::CThreadPool;

    void SetThreadCount(std::size_t count) {
        if (count == 0) m_StopBegun.Set();
        CThreadPool::SetThreadCount(count);
    }
    template <typename F, typename... Args>
    auto SubmitWithLimit(std::size_t limit, F&& f, Args&&... args) {
        m_SubmitsBegun.fetch_add(1);
        m_SubmitsBegun.notify_all();
        auto future = CThreadPool::SubmitWithLimit(limit, std::forward<F>(f), std::forward<Args>(args)...);
        m_SubmitsDone.fetch_add(1);
        m_SubmitsDone.notify_all();
        return future;
    }

    // Every worker has its stop flag set (none takes another task).
    bool WorkersToldToStop() {
        std::lock_guard lock(m_Lock);
        for (const auto& flag : m_StopFlags) {
            if (!flag->load()) return false;
        }
        return true;
    }

    CEvent m_StopBegun;
    std::atomic<int> m_SubmitsBegun{0};
    std::atomic<int> m_SubmitsDone{0};
};

void WaitForCount(const std::atomic<int>& count, int value) {
    for (int seen = count.load(); seen < value; seen = count.load()) count.wait(seen);
}

// One worker; "/slow" blocks its worker until released, everything else is
// answered by the default handler.
class CSlowServer : public HTTPServer::CServer<CObservedPool> {
  public:
    explicit CSlowServer(bool limitQueue) : CServer(1, false, false, false) {
        m_LimitQueuedRequests = limitQueue;
        m_MaxQueuedRequests = 1;
    }
    ~CSlowServer() override { Stop(); }

    CObservedPool& Pool() { return m_ThreadPool; }
    CEvent m_SlowEntered;
    CEvent m_ReleaseSlow;

  protected:
    ULONG OnRequest(const HTTP_REQUEST* request) override {
        if (std::u16string_view(request->CookedUrl.pAbsPath) != u"/slow") return CServer::OnRequest(request);
        m_SlowEntered.Set();
        m_ReleaseSlow.Wait();
        static constexpr char kDone[] = "done";
        HTTP_RESPONSE response{};
        return static_cast<ULONG>(
            SendResponse(&response, request->RequestId, 200, "OK", "text/plain", kDone, sizeof(kDone) - 1));
    }
};

class CServerStop : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), 0u); }
    void TearDown() override { HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr); }

    static std::u16string WidePrefix(std::uint16_t port) {
        std::string prefix = Prefix(port);
        return std::u16string(prefix.begin(), prefix.end());
    }
};

TEST_F(CServerStop, ARunningHandlerSendsItsResponseBeforeTheQueueCloses) {
    std::uint16_t port = 0;
    CSlowServer server(false);
    ASSERT_EQ(StartOnFreePort(port, [&](std::uint16_t chosen) { return server.Start({WidePrefix(chosen)}); }), S_OK);

    CResponse slow;
    std::thread client([&] { slow = Exchange(port, Request("GET", "/slow", port)); });
    server.m_SlowEntered.Wait();

    std::thread stopper([&] { server.Stop(); });
    server.Pool().m_StopBegun.Wait();
    server.m_ReleaseSlow.Set();
    stopper.join();
    client.join();

    EXPECT_EQ(slow.m_Status, 200);
    EXPECT_EQ(slow.m_Body, "done");
}

TEST_F(CServerStop, AWaitForQueueRoomIsReleasedAndQueuedRequestsAreDropped) {
    std::uint16_t port = 0;
    CSlowServer server(true);
    ASSERT_EQ(StartOnFreePort(port, [&](std::uint16_t chosen) { return server.Start({WidePrefix(chosen)}); }), S_OK);
    CObservedPool& pool = server.Pool();

    std::vector<CResponse> responses(3);
    std::vector<std::thread> clients;
    clients.emplace_back([&] { responses[0] = Exchange(port, Request("GET", "/slow", port)); });
    server.m_SlowEntered.Wait();
    WaitForCount(pool.m_SubmitsDone, 1);
    // The worker is busy: the second request fills the queue, the third waits for room.
    clients.emplace_back([&] { responses[1] = Exchange(port, Request("GET", "/queued", port)); });
    WaitForCount(pool.m_SubmitsDone, 2);
    clients.emplace_back([&] { responses[2] = Exchange(port, Request("GET", "/waiting", port)); });
    WaitForCount(pool.m_SubmitsBegun, 3);
    EXPECT_EQ(pool.m_SubmitsDone.load(), 2);

    std::thread stopper([&] { server.Stop(); });
    pool.m_StopBegun.Wait();
    while (!pool.WorkersToldToStop()) std::this_thread::yield();
    server.m_ReleaseSlow.Set();
    stopper.join();  // would hang if the wait for room were not released
    for (auto& client : clients) client.join();

    EXPECT_EQ(responses[0].m_Status, 200);
    EXPECT_EQ(responses[1].m_Status, 0);
    EXPECT_EQ(responses[2].m_Status, 0);
}

}  // namespace
