// The in-memory cache of handshakes in progress and cookie-login accounts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/AuthSettings.h"
#include "auth/CookieCreationRate.h"
#include "platform/ThreadSafety.h"
#include "platform/WinTypes.h"

namespace Auth {

class CSecHandle;

// Never modified once stored: pages store, replace or remove whole entries.
// Three kinds of entry share the cache, told apart by their fields (see the
// predicates below): a handshake in progress (NTLM, Negotiate, Digest) is not
// completed; a cookie-login account is completed, with a user name, its
// password hash and, in m_Nonce, its salt; a login of that account is
// completed, with the user name and no hash.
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

// Handshakes not completed within this many milliseconds are swept; an entry
// exactly this old stays.
inline constexpr ULONGLONG kSessionLifetimeMs = 120000;
// At most this many entries that are not completed are kept of each kind of
// handshake: Digest challenges, and NTLM or Negotiate handshakes (those that
// hold a security context). Storing one more of a kind first drops the oldest
// of that kind, so clients that never come back cannot fill memory within the
// lifetime, and a flood of bare Digest requests, which anyone can send, never
// ends an NTLM login half-way.
inline constexpr std::size_t kMaxUnfinishedSessions = 10000;

// m_Sessions and its one lock, m_SessionsLock; each operation holds the lock
// for its own work only, and never writes to the console while it holds it:
// its trace lines go out, as one block, once the lock is released, so a
// console that stalls holds up only the caller. Ids are ordered byte-wise,
// one entry per id.
//
// Beside the map, under the same lock: the entries not completed, by creation
// tick, so a sweep looks only at what has expired, and the Digest entries by
// their nonce, so a client that sends no cookie is found without a scan.
class CSessionCache {
  public:
    CSessionCache() = default;
    CSessionCache(const CSessionCache&) = delete;
    CSessionCache& operator=(const CSessionCache&) = delete;
    // Stops the sweeping thread, if started, before any entry goes.
    ~CSessionCache();

    // Inserts, or replaces the entry stored under id. session is not null.
    // Storing an entry that is not completed while kMaxUnfinishedSessions are
    // kept first removes the oldest, traced as a sweep traces it.
    void StoreSession(const std::string& id, std::shared_ptr<CSession> session) EXCLUDES(m_SessionsLock);
    // The entry under id, or null; prints nothing. The entry may be read after
    // the lock is gone since stored entries never change.
    std::shared_ptr<CSession> FindSession(const std::string& id) EXCLUDES(m_SessionsLock);
    // The entry not completed whose m_Nonce is nonce (not empty), with its id,
    // or null; prints nothing. Found through an index, not a scan.
    std::shared_ptr<CSession> FindSessionByNonce(const std::string& nonce, std::string& id) EXCLUDES(m_SessionsLock);
    // The first id, in id order, whose entry satisfies predicate, or empty.
    // The predicate runs under the lock and must not call back into the cache.
    std::string FindSessionIf(const std::function<bool(const CSession&)>& predicate) EXCLUDES(m_SessionsLock);
    // Erases the entry under id with the trace "Removed session <id> from
    // cache"; nothing at all when none is stored there. Finding and erasing
    // are one step: of several callers with the same id exactly one gets true.
    bool RemoveSession(const std::string& id) EXCLUDES(m_SessionsLock);
    // Erases every entry that is not completed and more than
    // kSessionLifetimeMs old by GetTickCount64, each with the trace "Removed
    // not completed session <id> from cache", in id order. Its cost is that of
    // the entries it erases, not of the whole cache.
    void SweepSessions() EXCLUDES(m_SessionsLock);
    // From now until the cache goes, a thread of its own sweeps every period,
    // so expired handshakes go even when no authentication page is requested.
    void SweepEvery(std::chrono::milliseconds period);

    // Cookie-login accounts and their logins, found by user name through an
    // index kept beside m_Sessions under the same lock, so no account
    // operation walks the cache. An account entry is stored under an id no
    // client is given; each login entry under a fresh id that is the "SID"
    // value, until its logout. The pages reach these through CCookieAccounts
    // (auth/CookieAccounts.h), which builds the entries.

    // The bounds on accounts and their logins (CAccountLimits); set before
    // serving starts, the defaults until then.
    void SetAccountLimits(const CAccountLimits& limits) EXCLUDES(m_SessionsLock);
    // How fast each client may create accounts, at the rate of the limits.
    CCreationRate& CreationRate() { return m_CreationRate; }

    // Whether an account of this name exists.
    bool HasAccount(const std::u16string& userName) EXCLUDES(m_SessionsLock);
    enum class EAccountStore { Stored, NameInUse, TooMany, TooLarge };
    // Stores the account under id unless its user name is in use, or the
    // account would be one more than the limits' count or take their bytes
    // beyond the bound (AccountBytes), all checked in the same holding of the
    // lock as the store.
    EAccountStore StoreAccountWithin(const std::string& id, std::shared_ptr<CSession> account) EXCLUDES(m_SessionsLock);
    // The same; true when stored.
    bool StoreAccount(const std::string& id, std::shared_ptr<CSession> account) EXCLUDES(m_SessionsLock) {
        return StoreAccountWithin(id, std::move(account)) == EAccountStore::Stored;
    }
    // When the account named userName exists and accepts(account) is true
    // (run under the lock: the password check), stores a login of it under
    // loginId and returns true. An account keeps its kMaxLoginsPerAccount
    // newest logins; an older one is revoked. Logins take at most the bytes
    // of the limits (LoginBytes) besides the accounts': past that the oldest
    // login of any account is revoked. accountFound, when given, tells
    // whether the account exists.
    bool StoreLoginIf(const std::string& loginId, const std::u16string& userName,
                      const std::function<bool(const CSession&)>& accepts, bool* accountFound = nullptr)
        EXCLUDES(m_SessionsLock);
    // The login stored under loginId, or null: accounts and handshakes are no
    // logins.
    std::shared_ptr<CSession> FindLogin(const std::string& loginId) EXCLUDES(m_SessionsLock);
    // Erases the login stored under loginId; false when there is none.
    bool RevokeLogin(const std::string& loginId) EXCLUDES(m_SessionsLock);

    static constexpr std::size_t kMaxLoginsPerAccount = 32;

  private:
    using CEntries = std::map<std::string, std::shared_ptr<CSession>>;
    // By creation tick, then id; the id points at the key of the map's node.
    struct CByAge {
        bool operator()(const std::pair<ULONGLONG, const std::string*>& a,
                        const std::pair<ULONGLONG, const std::string*>& b) const {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        }
    };
    using CAgeIndex = std::set<std::pair<ULONGLONG, const std::string*>, CByAge>;
    // What leaves an operation once its lock is gone: the entries it took out
    // of the map, so the last share of a security context goes outside the
    // lock, and its trace lines, written as one block. Declared before the
    // lock, so that it ends after the lock is released.
    class CLeaving {
      public:
        CLeaving() = default;
        CLeaving(const CLeaving&) = delete;
        CLeaving& operator=(const CLeaving&) = delete;
        ~CLeaving();
        std::vector<std::shared_ptr<CSession>> m_Released;
        std::string m_Trace;
    };

    // Handshake kinds, each bounded on its own.
    enum EKind : std::size_t { kDigestKind, kSecurityKind, kKinds };
    static EKind KindOf(const CSession& session);

    void StoreLocked(const std::string& id, std::shared_ptr<CSession> session, CLeaving& leaving)
        REQUIRES(m_SessionsLock);
    void Unindex(CEntries::iterator where) REQUIRES(m_SessionsLock);
    void EraseLocked(CEntries::iterator where, CLeaving& leaving) REQUIRES(m_SessionsLock);
    void SweepLocked(ULONGLONG now, CLeaving& leaving) REQUIRES(m_SessionsLock);
    void ForgetLoginLocked(const std::string& loginId, const std::u16string& userName) REQUIRES(m_SessionsLock);

    Tessaloom::CMutex m_SessionsLock;
    CEntries m_Sessions GUARDED_BY(m_SessionsLock);
    // The handshakes of each kind by age.
    CAgeIndex m_Unfinished[kKinds] GUARDED_BY(m_SessionsLock);
    // Views into the m_Nonce of the stored entry, which outlives its index entry.
    std::unordered_map<std::string_view, CEntries::iterator> m_ByNonce GUARDED_BY(m_SessionsLock);
    // Accounts by user name, with their logins.
    struct CAccountIndexEntry {
        std::shared_ptr<CSession> m_Account;  // also in m_Sessions, under its id
        std::deque<std::string> m_LoginIds;   // oldest first
    };
    // Ordered, not hashed: user names are chosen by clients, and a tree has
    // no input that makes it slow.
    std::map<std::u16string, CAccountIndexEntry> m_Accounts GUARDED_BY(m_SessionsLock);
    // The logins of every account by age, and what accounts and logins take.
    CAgeIndex m_Logins GUARDED_BY(m_SessionsLock);
    std::uint64_t m_AccountBytes GUARDED_BY(m_SessionsLock) = 0;
    std::uint64_t m_LoginBytes GUARDED_BY(m_SessionsLock) = 0;
    CAccountLimits m_Limits GUARDED_BY(m_SessionsLock);
    CCreationRate m_CreationRate;

    // The sweeping thread; its lock only guards its wait, never the map.
    std::mutex m_SweeperLock;
    std::condition_variable_any m_SweeperWake;
    std::jthread m_Sweeper;
};

// What an account and one login of userName take in memory, as the account
// bounds count them: the entries, the index and the name's copies (an
// account's name is kept twice, once in its entry and once as its key).
std::uint64_t AccountBytes(const std::u16string& userName);
std::uint64_t LoginBytes(const std::u16string& userName);

// A handshake entry: not completed. Only these are swept, limited in number
// and found by nonce.
bool IsHandshakeEntry(const CSession& session);
// An account entry: completed, with a user name and a password hash.
bool IsAccountEntry(const CSession& session);
// A login entry: completed, with a user name and no password hash.
bool IsLoginEntry(const CSession& session);

}  // namespace Auth
