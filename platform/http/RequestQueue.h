// A request queue: complete request heads wait here, oldest first, until an
// application thread takes one with HttpReceiveHttpRequest. The I/O thread
// that parsed a request hands it over through the condition variable.
//
// The I/O threads and the receivers meet at one lock only when a receiver
// finds nothing taken yet: it then takes every request that is ready at once,
// and serves the next calls from that batch under a lock of the receivers'
// own, so that the I/O threads queueing meanwhile never wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/ThreadSafety.h"

namespace Platform::Http {

class CRequestCarrier;

class CRequestQueue {
  public:
    enum class EPush { Queued, Full, Closed };
    enum class EPop { Got, ShutDown };

    explicit CRequestQueue(std::size_t capacity);
    CRequestQueue(const CRequestQueue&) = delete;
    CRequestQueue& operator=(const CRequestQueue&) = delete;
    ~CRequestQueue() = default;

    // The layer's own key for this queue; the API's HANDLE is a number the
    // API's table of live queues maps to it.
    void* Handle() { return this; }

    // `wake`: a receiver sleeps and must be woken with Wake(), which the
    // caller does once it has released its own locks. A receiver that is
    // awake finds the request without one. Full counts the requests a
    // receiver has taken but not yet handed out too.
    EPush Push(std::shared_ptr<CRequestCarrier> connection, bool& wake) EXCLUDES(m_Mutex);
    void Wake() { m_Ready.notify_one(); }
    // Blocks until a request is there or the queue is shut down; it never
    // spins, so a waiting receiver costs the busy threads nothing.
    EPop Pop(std::shared_ptr<CRequestCarrier>& connection) EXCLUDES(m_TakenMutex, m_Mutex);

    // Ends every pending and later Pop; requests still waiting (taken by a
    // receiver or not) are returned to the caller to abandon.
    void Shutdown(std::vector<std::shared_ptr<CRequestCarrier>>& waiting) EXCLUDES(m_TakenMutex, m_Mutex);
    bool IsShutDown() const { return m_ShutDown.load(std::memory_order_acquire); }
    void MarkClosed() { m_Closed.store(true, std::memory_order_release); }
    bool IsClosed() const { return m_Closed.load(std::memory_order_acquire); }

    // Threads inside a receive call; HttpTerminate waits for them to leave.
    std::atomic<int> m_Callers{0};

  private:
    const std::size_t m_Capacity;
    // Taken before m_Mutex, never after it.
    Tessaloom::CMutex m_TakenMutex ACQUIRED_BEFORE(m_Mutex);
    // Requests a receiver has moved out of the ring, oldest first.
    std::deque<std::shared_ptr<CRequestCarrier>> m_Taken GUARDED_BY(m_TakenMutex);
    Tessaloom::CMutex m_Mutex;
    std::condition_variable m_Ready;
    std::vector<std::shared_ptr<CRequestCarrier>> m_Ring GUARDED_BY(m_Mutex);  // fixed: no allocation per request
    std::size_t m_Head GUARDED_BY(m_Mutex) = 0;
    std::size_t m_Count GUARDED_BY(m_Mutex) = 0;
    int m_Waiters GUARDED_BY(m_Mutex) = 0;
    // m_Taken's size, kept under m_TakenMutex, read by Push under m_Mutex
    // only to tell a full queue.
    std::atomic<std::size_t> m_TakenCount{0};
    std::atomic<bool> m_ShutDown{false};
    std::atomic<bool> m_Closed{false};
};

}  // namespace Platform::Http
