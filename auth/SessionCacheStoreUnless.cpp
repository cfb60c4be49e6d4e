// The check-and-store that keeps two concurrent account creations of one user
// name from both succeeding: the check and the store share one holding of the
// lock, so no other store can come between them.
#include "auth/SessionCache.h"

bool CSessionCache::StoreSessionUnless(const std::string& id, std::shared_ptr<CSession> session,
                                       const std::function<bool(const CSession&)>& conflicts) {
    CReleased released;  // released after the lock, like StoreSession's
    std::lock_guard<std::mutex> lock(m_SessionsLock);
    for (const auto& [storedId, stored] : m_Sessions) {
        if (stored && conflicts(*stored)) return false;
    }
    StoreLocked(id, std::move(session), released);
    return true;
}
