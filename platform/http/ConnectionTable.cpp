/*
 * Keeps a shared reference to each connection in a vector indexed by slot, under one mutex. Remove
 * empties a slot and lists it for reuse, and Add takes such a slot before it grows the vector, so
 * a slot number can pass to another connection. Lookups return shared references, which keep a
 * connection alive after the lock is released, even if it is removed meanwhile.
 */
#include "platform/http/ConnectionTable.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/http/RequestCarrier.h"

namespace Platform::Http {

bool CConnectionTable::Add(std::shared_ptr<CRequestCarrier> connection, std::uint32_t& slot, std::size_t limit) {
    Tessaloom::CMutexLock lock(m_Mutex);
    if (m_Closed || m_Count >= limit) return false;
    if (!m_Free.empty()) {
        slot = m_Free.back();
        m_Free.pop_back();
        m_Slots[slot] = std::move(connection);
    } else {
        // Slot 0 stays unused so that no id is ever 0.
        if (m_Slots.empty()) m_Slots.emplace_back();
        // The highest slot is kSlotMask, 16777215: one more would not fit the 24 bits an id has
        // for it.
        if (m_Slots.size() > kSlotMask) return false;
        slot = static_cast<std::uint32_t>(m_Slots.size());
        m_Slots.push_back(std::move(connection));
    }
    ++m_Count;
    return true;
}

void CConnectionTable::Remove(std::uint32_t slot, const CRequestCarrier* connection) {
    std::shared_ptr<CRequestCarrier> released;
    Tessaloom::CMutexLock lock(m_Mutex);
    // The slot may be empty or reused by now; the pointer check keeps a repeated call from
    // evicting the new holder or freeing the slot twice.
    if (slot >= m_Slots.size() || m_Slots[slot].get() != connection) return;
    released = std::move(m_Slots[slot]);
    m_Free.push_back(slot);
    --m_Count;
    // `released` dies after the lock: a connection's destructor may run here.
}

std::shared_ptr<CRequestCarrier> CConnectionTable::Find(std::uint64_t id) const {
    // The bits above the slot are not compared: an old id can find the slot's next holder.
    auto slot = static_cast<std::size_t>(id & kSlotMask);
    Tessaloom::CMutexLock lock(m_Mutex);
    return slot < m_Slots.size() ? m_Slots[slot] : nullptr;
}

std::vector<std::shared_ptr<CRequestCarrier>> CConnectionTable::All() const {
    Tessaloom::CMutexLock lock(m_Mutex);
    std::vector<std::shared_ptr<CRequestCarrier>> all;
    for (const auto& connection : m_Slots)
        if (connection) all.push_back(connection);
    return all;
}

std::vector<std::shared_ptr<CRequestCarrier>> CConnectionTable::Close() {
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        m_Closed = true;
    }
    // All takes the mutex itself, so the block above must release it first. Add already refuses by
    // then, so no connection is missed.
    return All();
}

std::vector<std::shared_ptr<CRequestCarrier>> CConnectionTable::OldestIdle(std::size_t count) const {
    std::vector<std::pair<std::int64_t, std::shared_ptr<CRequestCarrier>>> idle;
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        for (const auto& connection : m_Slots)
            if (connection)
                if (std::int64_t since = connection->IdleSince(); since != 0) idle.emplace_back(since, connection);
    }
    // An eighth of them, so that a few more clients after this one need no
    // look of their own, while most idle clients keep their connections.
    count = std::min(count, std::max<std::size_t>(1, idle.size() / 8));
    auto byAge = [](const auto& a, const auto& b) { return a.first < b.first; };
    // With 80 idle and a `count` of 20, the 10 oldest are split off here, and only those are
    // sorted.
    if (idle.size() > count) {
        std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(), byAge);
        idle.resize(count);
    }
    std::sort(idle.begin(), idle.end(), byAge);
    std::vector<std::shared_ptr<CRequestCarrier>> oldest;
    oldest.reserve(idle.size());
    for (auto& entry : idle) oldest.push_back(std::move(entry.second));
    return oldest;
}

std::size_t CConnectionTable::Count() const {
    Tessaloom::CMutexLock lock(m_Mutex);
    return m_Count;
}

}  // namespace Platform::Http
