// The in-memory cache of handshakes in progress and cookie-login accounts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/WinTypes.h"

class CSecHandle;

// Never modified once stored: pages store, replace or remove whole entries.
struct CSession {
    std::shared_ptr<CSecHandle> m_SecHandle;
    ULONGLONG m_CreatedTick = 0;
    std::string m_Nonce;
    std::u16string m_UserName;
    std::string m_PasswordHash;
    bool m_Completed = false;
};

// 32 lower-case hexadecimal digits from a new UUID; 0 or negative on failure
// (then id is left as it was).
LONG CreateSessionId(std::string& id);

// m_Sessions and its one lock, m_SessionsLock; each operation holds the lock
// for its own work only.
class CSessionCache {
public:
    void StoreSession(const std::string& id, std::shared_ptr<CSession> session);
    std::shared_ptr<CSession> FindSession(const std::string& id);
    std::string FindSessionIf(const std::function<bool(const CSession&)>& predicate);
    void RemoveSession(const std::string& id);
    void SweepSessions();

private:
    std::map<std::string, std::shared_ptr<CSession>> m_Sessions;
    std::mutex m_SessionsLock;
};
