// The accounts side of the session cache: the index by user name that lets
// account creation, login and logout find their entries without a walk of the
// whole cache, which handshakes any client can start fill as well.
#include "auth/SessionCache.h"

#include <algorithm>

#include "platform/TickCount.h"

namespace Auth {

bool IsAccountEntry(const CSession& session) {
    return session.m_Completed && !session.m_UserName.empty() && !session.m_PasswordHash.empty();
}

bool IsLoginEntry(const CSession& session) {
    return session.m_Completed && !session.m_UserName.empty() && session.m_PasswordHash.empty();
}

bool CSessionCache::HasAccount(const std::u16string& userName) {
    Tessaloom::CMutexLock lock(m_SessionsLock);
    return m_Accounts.contains(userName);
}

bool CSessionCache::StoreAccount(const std::string& id, std::shared_ptr<CSession> account) {
    CLeaving leaving;  // released after the lock, like StoreSession's
    Tessaloom::CMutexLock lock(m_SessionsLock);
    auto [indexed, added] = m_Accounts.try_emplace(account->m_UserName);
    if (!added) return false;
    indexed->second.m_Account = account;
    StoreLocked(id, std::move(account), leaving);
    return true;
}

bool CSessionCache::StoreLoginIf(const std::string& loginId, const std::u16string& userName,
                                 const std::function<bool(const CSession&)>& accepts, bool* accountFound) {
    auto login = std::make_shared<CSession>();
    login->m_UserName = userName;
    login->m_Completed = true;
    login->m_CreatedTick = GetTickCount64();

    CLeaving leaving;
    Tessaloom::CMutexLock lock(m_SessionsLock);
    auto indexed = m_Accounts.find(userName);
    if (accountFound != nullptr) *accountFound = indexed != m_Accounts.end();
    if (indexed == m_Accounts.end() || !accepts(*indexed->second.m_Account)) return false;
    StoreLocked(loginId, std::move(login), leaving);
    std::deque<std::string>& logins = indexed->second.m_LoginIds;
    logins.push_back(loginId);
    while (logins.size() > kMaxLoginsPerAccount) {
        std::string oldest = std::move(logins.front());
        logins.pop_front();
        auto stale = m_Sessions.find(oldest);
        if (stale != m_Sessions.end() && stale->second && IsLoginEntry(*stale->second) &&
            stale->second->m_UserName == userName)
            EraseLocked(stale, leaving);
    }
    return true;
}

std::shared_ptr<CSession> CSessionCache::FindLogin(const std::string& loginId) {
    Tessaloom::CMutexLock lock(m_SessionsLock);
    auto where = m_Sessions.find(loginId);
    if (where == m_Sessions.end() || !where->second || !IsLoginEntry(*where->second)) return nullptr;
    return where->second;
}

bool CSessionCache::RevokeLogin(const std::string& loginId) {
    CLeaving leaving;
    Tessaloom::CMutexLock lock(m_SessionsLock);
    auto where = m_Sessions.find(loginId);
    if (where == m_Sessions.end() || !where->second || !IsLoginEntry(*where->second)) return false;
    auto indexed = m_Accounts.find(where->second->m_UserName);
    if (indexed != m_Accounts.end()) {
        std::deque<std::string>& logins = indexed->second.m_LoginIds;
        logins.erase(std::remove(logins.begin(), logins.end(), loginId), logins.end());
    }
    EraseLocked(where, leaving);
    return true;
}

}  // namespace Auth
