#include "platform/http/BodySlots.h"

#include <algorithm>

#include "platform/http/Connection.h"

namespace Platform::Http {

bool CBodySlots::Take(const std::shared_ptr<CConnection>& connection, bool wait) {
    Tessaloom::CMutexLock lock(m_Mutex);
    if (m_Free != 0) {
        --m_Free;
        return true;
    }
    if (wait) m_Waiting.push_back({connection.get(), connection});
    return false;
}

void CBodySlots::Give() {
    std::shared_ptr<CConnection> next;
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        while (!next && !m_Waiting.empty()) {
            next = m_Waiting.front().m_Held.lock();
            m_Waiting.pop_front();
        }
        if (!next) {
            ++m_Free;
            return;
        }
    }
    // The slot passes to it without ever being free, so a newcomer cannot
    // take it first, and a waiter is not passed over for good.
    next->GrantBodySlot();
}

void CBodySlots::Forget(const CConnection* connection) {
    Tessaloom::CMutexLock lock(m_Mutex);
    m_Waiting.erase(std::remove_if(m_Waiting.begin(), m_Waiting.end(),
                                   [&](const CWaiter& waiter) {
                                       return waiter.m_Connection == connection || waiter.m_Held.expired();
                                   }),
                    m_Waiting.end());
}

}  // namespace Platform::Http
