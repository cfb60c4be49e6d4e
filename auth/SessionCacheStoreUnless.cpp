// The check-and-store that keeps two concurrent account creations of one user
// name from both succeeding: the check and the store share one holding of the
// lock, so no other store can come between them.
#include "auth/SessionCache.h"

bool CSessionCache::StoreSessionUnless(const std::string& id, std::shared_ptr<CSession> session,
                                       const std::function<bool(const CSession&)>& conflicts) {
    std::shared_ptr<CSession> replaced;  // released after the lock, like StoreSession's
    std::lock_guard<std::mutex> lock(m_SessionsLock);
    for (const auto& [storedId, stored] : m_Sessions) {
        if (stored && conflicts(*stored)) return false;
    }
    auto [where, inserted] = m_Sessions.try_emplace(id, session);
    if (!inserted) {
        replaced = std::move(where->second);
        where->second = std::move(session);
    }
    return true;
}
