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

// 32 lower-case hexadecimal digits from a new random UUID; 0, or negative on
// failure (then id is left as it was).
LONG CreateSessionId(std::string& id);

// m_Sessions and its one lock, m_SessionsLock; each operation holds the lock
// for its own work only. Ids are ordered byte-wise, one entry per id.
class CSessionCache {
  public:
    // Inserts, or replaces the entry stored under id. session is not null.
    void StoreSession(const std::string& id, std::shared_ptr<CSession> session);
    // StoreSession unless an entry already stored satisfies conflicts, checked
    // under the same holding of the lock as the store; true when stored.
    bool StoreSessionUnless(const std::string& id, std::shared_ptr<CSession> session,
                            const std::function<bool(const CSession&)>& conflicts);
    // The entry under id, or null; prints nothing. The entry may be read after
    // the lock is gone since stored entries never change.
    std::shared_ptr<CSession> FindSession(const std::string& id);
    // The first id, in id order, whose entry satisfies predicate, or empty.
    // The predicate runs under the lock and must not call back into the cache.
    std::string FindSessionIf(const std::function<bool(const CSession&)>& predicate);
    // Erases the entry under id with the trace "Removed session <id> from
    // cache"; nothing at all when none is stored there.
    void RemoveSession(const std::string& id);
    // Erases every entry that is not completed and more than 120000 ms old by
    // GetTickCount64, each with the trace "Removed not completed session <id>
    // from cache", in id order.
    void SweepSessions();

  private:
    std::map<std::string, std::shared_ptr<CSession>> m_Sessions;
    std::mutex m_SessionsLock;
};
