// Requests handed to the application before their body has arrived, all
// connections together. Each may keep an application thread waiting in
// HttpReceiveRequestEntityBody for as long as its client keeps up the
// minimum rate, which a client can do for days with a large body; so only a
// few may be out at once, well under the application's threads, and the
// rest of them stay with the layer (a body read ahead waits there, its
// client held back by TCP) until one comes back. Bodies that arrive whole
// before the request is queued need none.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "platform/ThreadSafety.h"

namespace Platform::Http {

class CConnection;

class CBodySlots {
  public:
    explicit CBodySlots(std::size_t count) : m_Free(count) {}
    CBodySlots(const CBodySlots&) = delete;
    CBodySlots& operator=(const CBodySlots&) = delete;

    // A slot for `connection` if one is free. Else, with `wait`, it is in
    // line for the next one that comes back: CConnection::GrantBodySlot
    // then hands it over. Any thread; the connection's lock may be held.
    bool Take(const std::shared_ptr<CConnection>& connection, bool wait) EXCLUDES(m_Mutex);
    // A slot comes back, to the longest waiting connection if there is one.
    void Give() EXCLUDES(m_Mutex);
    // `connection` no longer waits (it ended).
    void Forget(const CConnection* connection) EXCLUDES(m_Mutex);

  private:
    Tessaloom::CMutex m_Mutex;
    std::size_t m_Free GUARDED_BY(m_Mutex);
    // Compared by address, so that no connection is made to live, and
    // perhaps to end, under the lock.
    struct CWaiter {
        const CConnection* m_Connection;
        std::weak_ptr<CConnection> m_Held;
    };
    std::deque<CWaiter> m_Waiting GUARDED_BY(m_Mutex);
};

}  // namespace Platform::Http
