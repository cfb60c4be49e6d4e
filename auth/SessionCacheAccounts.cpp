// The accounts side of the session cache: the index by user name that lets
// account creation, login and logout find their entries without a walk of the
// whole cache, which handshakes any client can start fill as well.
#include "auth/SessionCache.h"

#include <algorithm>

#include "platform/TickCount.h"

namespace Auth {

// The predicates exclude one another: m_Completed sets handshakes apart, and the hash separates
// accounts from logins. A completed session without a user name matches none of them.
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

// Measured from the 100,000 accounts of 2,000-character names (about
// 9 KB each): the nodes, the entry and its salt and hash are about 1.2 KB, a
// login's entry, ids and node about 0.4 KB, besides the UTF-16 names.
std::uint64_t AccountBytes(const std::u16string& userName) {
    return 1280 + 2 * sizeof(char16_t) * std::uint64_t{userName.size()};
}

std::uint64_t LoginBytes(const std::u16string& userName) {
    return 384 + sizeof(char16_t) * std::uint64_t{userName.size()};
}

void CSessionCache::SetAccountLimits(const CAccountLimits& limits) {
    m_CreationRate.SetPerMinute(limits.m_CreationsPerMinute);
    Tessaloom::CMutexLock lock(m_SessionsLock);
    m_Limits = limits;
}

CSessionCache::EAccountStore CSessionCache::StoreAccountWithin(const std::string& id,
                                                               std::shared_ptr<CSession> account) {
    CLeaving leaving;  // released after the lock, like StoreSession's
    const std::uint64_t bytes = AccountBytes(account->m_UserName);
    Tessaloom::CMutexLock lock(m_SessionsLock);
    if (m_Accounts.contains(account->m_UserName)) return EAccountStore::NameInUse;
    if (m_Accounts.size() >= m_Limits.m_MaxAccounts) return EAccountStore::TooMany;
    if (m_AccountBytes + bytes > m_Limits.m_MaxBytes) return EAccountStore::TooLarge;
    m_Accounts[account->m_UserName].m_Account = account;
    m_AccountBytes += bytes;
    StoreLocked(id, std::move(account), leaving);
    return EAccountStore::Stored;
}

void CSessionCache::ForgetLoginLocked(const std::string& loginId, const std::u16string& userName) {
    auto indexed = m_Accounts.find(userName);
    if (indexed == m_Accounts.end()) return;
    std::deque<std::string>& logins = indexed->second.m_LoginIds;
    logins.erase(std::remove(logins.begin(), logins.end(), loginId), logins.end());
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
    // Never the new login itself, though another of the same tick may sort
    // after it.
    while (m_LoginBytes > m_Limits.m_MaxBytes && m_Logins.size() > 1) {
        auto first = m_Logins.begin();
        if (*first->second == loginId) ++first;
        auto oldest = m_Sessions.find(*first->second);
        ForgetLoginLocked(oldest->first, oldest->second->m_UserName);
        EraseLocked(oldest, leaving);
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
    ForgetLoginLocked(loginId, where->second->m_UserName);
    EraseLocked(where, leaving);
    return true;
}

}  // namespace Auth
