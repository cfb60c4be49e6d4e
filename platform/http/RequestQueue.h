// A request queue: complete request heads wait here, oldest first, until an
// application thread takes one with HttpReceiveHttpRequest. The I/O thread
// that parsed a request hands it over through the condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform::Http {

class CConnection;

class CRequestQueue {
public:
    enum class EPush { Queued, Full, Closed };
    enum class EPop { Got, ShutDown };

    explicit CRequestQueue(std::size_t capacity);
    CRequestQueue(const CRequestQueue&) = delete;
    CRequestQueue& operator=(const CRequestQueue&) = delete;
    ~CRequestQueue();

    // A request queue HANDLE is the object's address; the tag tells it from
    // a file handle and from stale memory.
    static CRequestQueue* FromHandle(void* handle);
    void* Handle() { return this; }

    EPush Push(std::shared_ptr<CConnection> connection);
    // Blocks until a request is there or the queue is shut down.
    EPop Pop(std::shared_ptr<CConnection>& connection);

    // Ends every pending and later Pop; requests still waiting are returned
    // to the caller to abandon.
    void Shutdown(std::vector<std::shared_ptr<CConnection>>& waiting);
    bool IsShutDown() const { return m_ShutDown.load(std::memory_order_acquire); }
    void MarkClosed() { m_Closed.store(true, std::memory_order_release); }
    bool IsClosed() const { return m_Closed.load(std::memory_order_acquire); }

    // Threads inside a receive call; HttpTerminate waits for them to leave.
    std::atomic<int> m_Callers{0};

private:
    static constexpr std::uint32_t kTag = 0x51505448;  // "HTPQ"
    std::uint32_t m_Tag = kTag;
    std::mutex m_Mutex;
    std::condition_variable m_Ready;
    std::vector<std::shared_ptr<CConnection>> m_Ring;  // fixed capacity: no allocation per request
    std::size_t m_Head = 0;
    std::size_t m_Count = 0;
    int m_Waiters = 0;
    std::atomic<bool> m_ShutDown{false};
    std::atomic<bool> m_Closed{false};
};

}  // namespace Platform::Http
