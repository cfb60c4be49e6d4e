/*
 * Keeps the map of sessions and the indexes beside it in step under one lock. StoreLocked and
 * EraseLocked put entries in and take them out, and both call Unindex while the old entry is still
 * in place, because the indexes hold key pointers, iterators and views of nonces rather than
 * copies. What leaves gathers in a CLeaving declared ahead of the lock, so entries are let go and
 * traces written after it is released.
 */
#include "auth/SessionCache.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "platform/Rpc.h"
#include "platform/TickCount.h"
#include "server/Trace.h"

namespace Auth {

LONG CreateSessionId(std::string& id) {
    UUID uuid{};
    RPC_STATUS status = UuidCreate(&uuid);
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) return -1;
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK) return -1;
    std::string result(reinterpret_cast<const char*>(text));
    RpcStringFreeA(&text);
    result.erase(std::remove(result.begin(), result.end(), '-'), result.end());
    id = std::move(result);
    return 0;
}

bool IsHandshakeEntry(const CSession& session) {
    return !session.m_Completed;
}

CSessionCache::CLeaving::~CLeaving() {
    if (!m_Trace.empty()) HTTPServer::WriteTrace(m_Trace);
}

// Storing and unindexing each work the kind out afresh, so m_SecHandle must stay as stored: a
// change would send Unindex to the wrong set and leave a dangling key pointer in the other.
CSessionCache::EKind CSessionCache::KindOf(const CSession& session) {
    return session.m_SecHandle != nullptr ? kSecurityKind : kDigestKind;
}

CSessionCache::~CSessionCache() {
    if (m_Sweeper.joinable()) {
        // The stop request ends the sweeper's wait early, so the join lasts at most as long as a
        // sweep under way, not a whole period.
        m_Sweeper.request_stop();
        m_Sweeper.join();
    }
}

void CSessionCache::Unindex(CEntries::iterator where) {
    const CSession& session = *where->second;
    if (IsLoginEntry(session)) {
        m_Logins.erase({session.m_CreatedTick, &where->first});
        m_LoginBytes -= LoginBytes(session.m_UserName);
        return;
    }
    if (IsAccountEntry(session)) {
        auto indexed = m_Accounts.find(session.m_UserName);
        // The index is cleared only by the very entry it names, so another entry with the same
        // user name cannot take away the account or its byte count.
        if (indexed != m_Accounts.end() && indexed->second.m_Account == where->second) {
            m_AccountBytes -= AccountBytes(session.m_UserName);
            m_Accounts.erase(indexed);
        }
        return;
    }
    if (!IsHandshakeEntry(session)) return;
    m_Unfinished[KindOf(session)].erase({session.m_CreatedTick, &where->first});
    if (session.m_Nonce.empty()) return;
    // Two entries may share a nonce (one failed hash gives the same text); the
    // index names only the later one, and only that one may take it away.
    auto indexed = m_ByNonce.find(session.m_Nonce);
    if (indexed != m_ByNonce.end() && indexed->second == where) m_ByNonce.erase(indexed);
}

void CSessionCache::EraseLocked(CEntries::iterator where, CLeaving& leaving) {
    Unindex(where);
    leaving.m_Released.push_back(std::move(where->second));
    m_Sessions.erase(where);
}

void CSessionCache::StoreLocked(const std::string& id, std::shared_ptr<CSession> session, CLeaving& leaving) {
    auto [where, inserted] = m_Sessions.try_emplace(id);
    // The node and its key stay when an id is stored again; only the old entry must leave the
    // indexes, while its tick and nonce can still be read.
    if (!inserted) {
        Unindex(where);
        leaving.m_Released.push_back(std::move(where->second));
    }
    where->second = std::move(session);
    const CSession& stored = *where->second;
    if (IsLoginEntry(stored)) {
        m_Logins.insert({stored.m_CreatedTick, &where->first});
        m_LoginBytes += LoginBytes(stored.m_UserName);
        return;
    }
    if (!IsHandshakeEntry(stored)) return;
    CAgeIndex& ofItsKind = m_Unfinished[KindOf(stored)];
    ofItsKind.insert({stored.m_CreatedTick, &where->first});
    if (!stored.m_Nonce.empty()) {
        // The key must view this entry's nonce, not that of an earlier entry
        // with the same text, which may go first.
        m_ByNonce.erase(stored.m_Nonce);
        m_ByNonce.emplace(stored.m_Nonce, where);
    }
    // The new entry is counted already: the 10001st of its kind makes the oldest go, which is the
    // new one itself if its tick is the lowest.
    while (ofItsKind.size() > kMaxUnfinishedSessions) {
        auto oldest = m_Sessions.find(*ofItsKind.begin()->second);
        fmt::format_to(std::back_inserter(leaving.m_Trace), "Removed not completed session {} from cache\n",
                       oldest->first);
        EraseLocked(oldest, leaving);
    }
}

void CSessionCache::StoreSession(const std::string& id, std::shared_ptr<CSession> session) {
    CLeaving leaving;
    Tessaloom::CMutexLock lock(m_SessionsLock);
    StoreLocked(id, std::move(session), leaving);
}

// The caller's share keeps the entry alive even if another thread removes it meanwhile, so a hit
// is no claim on it: RemoveSession decides who wins.
std::shared_ptr<CSession> CSessionCache::FindSession(const std::string& id) {
    Tessaloom::CMutexLock lock(m_SessionsLock);
    auto where = m_Sessions.find(id);
    return where == m_Sessions.end() ? nullptr : where->second;
}

std::shared_ptr<CSession> CSessionCache::FindSessionByNonce(const std::string& nonce, std::string& id) {
    if (nonce.empty()) return nullptr;
    Tessaloom::CMutexLock lock(m_SessionsLock);
    auto indexed = m_ByNonce.find(nonce);
    if (indexed == m_ByNonce.end()) return nullptr;
    id = indexed->second->first;
    return indexed->second->second;
}

std::string CSessionCache::FindSessionIf(const std::function<bool(const CSession&)>& predicate) {
    Tessaloom::CMutexLock lock(m_SessionsLock);
    for (const auto& [id, session] : m_Sessions) {
        if (session && predicate(*session)) return id;
    }
    return {};
}

bool CSessionCache::RemoveSession(const std::string& id) {
    CLeaving leaving;
    Tessaloom::CMutexLock lock(m_SessionsLock);
    auto where = m_Sessions.find(id);
    if (where == m_Sessions.end()) return false;
    leaving.m_Trace = fmt::format("Removed session {} from cache\n", id);
    EraseLocked(where, leaving);
    return true;
}

void CSessionCache::SweepLocked(ULONGLONG now, CLeaving& leaving) {
    // The oldest of each kind come first, so each walk ends at its first entry
    // still young. An entry stored after now was read counts as new, so the
    // subtraction is only made when it cannot wrap.
    std::vector<CEntries::iterator> expired;
    for (const CAgeIndex& ofOneKind : m_Unfinished) {
        for (const auto& [created, id] : ofOneKind) {
            // For an entry created at tick 1000, now = 121000 gives exactly 120000 and it stays;
            // at 121001 it goes.
            if (!(now > created && now - created > kSessionLifetimeMs)) break;
            // Only noted here: EraseLocked takes the entry out of the set being walked, which
            // would invalidate the loop's iterator. Iterators into the map stay valid while other
            // entries are erased.
            expired.push_back(m_Sessions.find(*id));
        }
    }
    std::sort(expired.begin(), expired.end(), [](auto a, auto b) { return a->first < b->first; });
    for (CEntries::iterator where : expired) {
        fmt::format_to(std::back_inserter(leaving.m_Trace), "Removed not completed session {} from cache\n",
                       where->first);
        EraseLocked(where, leaving);
    }
}

void CSessionCache::SweepSessions() {
    const ULONGLONG now = GetTickCount64();
    CLeaving leaving;
    Tessaloom::CMutexLock lock(m_SessionsLock);
    SweepLocked(now, leaving);
}

void CSessionCache::SweepEvery(std::chrono::milliseconds period) {
    if (m_Sweeper.joinable()) return;
    m_Sweeper = std::jthread([this, period](std::stop_token stop) {
        for (;;) {
            {
                std::unique_lock<std::mutex> wait(m_SweeperLock);
                // The predicate is never true, so a spurious wake-up goes back to waiting.
                // wait_for then returns false for a timeout and a stop alike, and stop_requested
                // tells them apart.
                if (m_SweeperWake.wait_for(wait, stop, period, [] { return false; }) || stop.stop_requested()) return;
            }
            SweepSessions();
        }
    });
}

}  // namespace Auth
