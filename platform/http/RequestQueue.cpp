/*
 * Keeps connections in a bounded first-in, first-out ring that is allocated once. The mutex guards
 * the ring, its head and count and the number of waiters, while m_Available repeats the count so
 * that Pop can poll without the lock. Shutdown raises the flag and empties the ring under that
 * lock; from then on Push answers Closed and Pop answers ShutDown.
 */
#include "platform/http/RequestQueue.h"

#include <chrono>
#include <thread>

namespace Platform::Http {

namespace {

constexpr std::chrono::microseconds kSpinTime{100};

}  // namespace

// At least one slot is needed, since positions are taken modulo the ring's size.
CRequestQueue::CRequestQueue(std::size_t capacity) : m_Ring(capacity == 0 ? 1 : capacity) {}

CRequestQueue::~CRequestQueue() {
    m_Tag = 0;
}

CRequestQueue* CRequestQueue::FromHandle(void* handle) {
    if (handle == nullptr) return nullptr;
    auto* queue = static_cast<CRequestQueue*>(handle);
    return queue->m_Tag == kTag ? queue : nullptr;
}

CRequestQueue::EPush CRequestQueue::Push(std::shared_ptr<CConnection> connection, bool& wake) {
    std::lock_guard lock(m_Mutex);
    wake = false;
    if (m_ShutDown.load(std::memory_order_relaxed)) return EPush::Closed;
    if (m_Count == m_Ring.size()) return EPush::Full;
    // With 4 slots, head 3 and count 2, the entry goes to (3 + 2) % 4, slot 1.
    m_Ring[(m_Head + m_Count) % m_Ring.size()] = std::move(connection);
    ++m_Count;
    m_Available.store(m_Count, std::memory_order_relaxed);
    // Only a thread that is actually waiting costs a wake-up.
    wake = m_Waiters > 0;
    return EPush::Queued;
}

CRequestQueue::EPop CRequestQueue::Pop(std::shared_ptr<CConnection>& connection) {
    // Under load the next request is microseconds away: a receiver that
    // waits for it awake spares the I/O thread a wake-up and itself a sleep.
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (m_Available.load(std::memory_order_relaxed) == 0 && !m_ShutDown.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    std::unique_lock lock(m_Mutex);
    // The spin is only a hint: another receiver may have taken the entry since, so the count is
    // checked again under the lock and after each wake-up.
    while (m_Count == 0 && !m_ShutDown.load(std::memory_order_relaxed)) {
        ++m_Waiters;
        m_Ready.wait(lock);
        --m_Waiters;
    }
    if (m_ShutDown.load(std::memory_order_relaxed)) return EPop::ShutDown;
    connection = std::move(m_Ring[m_Head]);
    m_Head = (m_Head + 1) % m_Ring.size();
    --m_Count;
    m_Available.store(m_Count, std::memory_order_relaxed);
    return EPop::Got;
}

void CRequestQueue::Shutdown(std::vector<std::shared_ptr<CConnection>>& waiting) {
    {
        std::lock_guard lock(m_Mutex);
        // Set under the lock, so a Pop between its check and its wait cannot miss the
        // notification.
        m_ShutDown.store(true, std::memory_order_release);
        for (; m_Count != 0; --m_Count) {
            waiting.push_back(std::move(m_Ring[m_Head]));
            m_Head = (m_Head + 1) % m_Ring.size();
        }
        m_Available.store(0, std::memory_order_relaxed);
    }
    m_Ready.notify_all();
}

}  // namespace Platform::Http
