// The in-memory cache of handshakes in progress and cookie-login accounts.
#pragma once

#include <deque>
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

    // Cookie-login accounts and their logins, found by user name through an
    // index kept beside m_Sessions under the same lock, so no account
    // operation walks the cache. An account is a completed entry with a user
    // name and a password hash, stored under an id no client is given; each
    // login is a completed entry with the user name and no hash, stored under
    // a fresh id that is the "SID" value, until its logout.

    // Whether an account of this name exists.
    bool HasAccount(const std::u16string& userName);
    // Stores the account under id unless its user name is in use, checked in
    // the same holding of the lock as the store; true when stored.
    bool StoreAccount(const std::string& id, std::shared_ptr<CSession> account);
    // When the account named userName exists and accepts(account) is true
    // (run under the lock: the password check), stores a login of it under
    // loginId and returns true. An account keeps its kMaxLoginsPerAccount
    // newest logins; an older one is revoked.
    bool StoreLoginIf(const std::string& loginId, const std::u16string& userName,
                      const std::function<bool(const CSession&)>& accepts);
    // The login stored under loginId, or null: accounts and handshakes are no
    // logins.
    std::shared_ptr<CSession> FindLogin(const std::string& loginId);
    // Erases the login stored under loginId; false when there is none.
    bool RevokeLogin(const std::string& loginId);

    static constexpr std::size_t kMaxLoginsPerAccount = 32;

  private:
    struct CAccountIndexEntry {
        std::shared_ptr<CSession> m_Account;  // also in m_Sessions, under its id
        std::deque<std::string> m_LoginIds;   // oldest first
    };

    std::map<std::string, std::shared_ptr<CSession>> m_Sessions;
    std::mutex m_SessionsLock;
    // Ordered, not hashed: user names are chosen by clients, and a tree has
    // no input that makes it slow.
    std::map<std::u16string, CAccountIndexEntry> m_Accounts;
};

// A login entry: completed, with a user name and no password hash.
bool IsLoginEntry(const CSession& session);
