/*
 * Passes parsed requests from I/O threads to receivers through a fixed ring and a batch that
 * receivers share. Push fills the ring under m_Mutex; Pop serves from the batch under m_TakenMutex
 * and takes m_Mutex just to refill it. Shutdown sets the flag, wakes the sleeper and then collects
 * both stores, batch first, as it holds the older requests.
 */
#include "platform/http/RequestQueue.h"

#include "platform/http/RequestCarrier.h"

namespace Platform::Http {

// At least one slot, because the ring index is taken modulo its size.
CRequestQueue::CRequestQueue(std::size_t capacity) : m_Capacity(capacity == 0 ? 1 : capacity), m_Ring(m_Capacity) {}

CRequestQueue::EPush CRequestQueue::Push(std::shared_ptr<CRequestCarrier> connection, bool& wake) {
    Tessaloom::CMutexLock lock(m_Mutex);
    wake = false;
    if (m_ShutDown.load(std::memory_order_relaxed)) return EPush::Closed;
    if (m_Count + m_TakenCount.load(std::memory_order_relaxed) >= m_Capacity) return EPush::Full;
    // With 4 slots, head 3 and 2 waiting, the new request goes to slot 1.
    m_Ring[(m_Head + m_Count) % m_Ring.size()] = std::move(connection);
    ++m_Count;
    // Only a thread that is actually asleep costs a wake-up.
    wake = m_Waiters > 0;
    return EPush::Queued;
}

CRequestQueue::EPop CRequestQueue::Pop(std::shared_ptr<CRequestCarrier>& connection) {
    Tessaloom::CMutexLock taken(m_TakenMutex);
    if (m_Taken.empty()) {
        Tessaloom::CMutexLock lock(m_Mutex);
        while (m_Count == 0 && !m_ShutDown.load(std::memory_order_relaxed)) {
            ++m_Waiters;
            lock.Wait(m_Ready);
            --m_Waiters;
        }
        for (; m_Count != 0; --m_Count) {
            m_Taken.push_back(std::move(m_Ring[m_Head]));
            m_Head = (m_Head + 1) % m_Ring.size();
        }
        // Stored while m_Mutex is still held, so Push cannot see the ring emptied but the batch
        // not yet counted.
        m_TakenCount.store(m_Taken.size(), std::memory_order_relaxed);
    }
    // Checked before front(), since a shutdown can end the wait with an empty batch.
    if (m_ShutDown.load(std::memory_order_acquire)) return EPop::ShutDown;
    connection = std::move(m_Taken.front());
    m_Taken.pop_front();
    m_TakenCount.store(m_Taken.size(), std::memory_order_relaxed);
    return EPop::Got;
}

void CRequestQueue::Shutdown(std::vector<std::shared_ptr<CRequestCarrier>>& waiting) {
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        m_ShutDown.store(true, std::memory_order_release);
    }
    // A receiver asleep holds the receivers' lock: it must wake first.
    m_Ready.notify_all();
    Tessaloom::CMutexLock taken(m_TakenMutex);
    for (auto& connection : m_Taken) waiting.push_back(std::move(connection));
    m_Taken.clear();
    m_TakenCount.store(0, std::memory_order_relaxed);
    Tessaloom::CMutexLock lock(m_Mutex);
    for (; m_Count != 0; --m_Count) {
        waiting.push_back(std::move(m_Ring[m_Head]));
        m_Head = (m_Head + 1) % m_Ring.size();
    }
}

}  // namespace Platform::Http
