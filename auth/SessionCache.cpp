#include "auth/SessionCache.h"

#include <algorithm>
#include <vector>

#include "platform/Rpc.h"
#include "platform/TickCount.h"
#include "server/Trace.h"

namespace {

// Handshake entries older than this are swept; an entry exactly this old stays.
constexpr ULONGLONG kSessionLifetimeMs = 120000;

// Entries leaving the map are moved to a holder declared before the lock, so
// the last share of a security context is released after the lock is: deleting
// a context calls the security package, which must not run under the lock.

}  // namespace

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

void CSessionCache::StoreSession(const std::string& id, std::shared_ptr<CSession> session) {
    std::shared_ptr<CSession> replaced;
    std::lock_guard<std::mutex> lock(m_SessionsLock);
    auto [where, inserted] = m_Sessions.try_emplace(id, session);
    if (!inserted) {
        replaced = std::move(where->second);
        where->second = std::move(session);
    }
}

std::shared_ptr<CSession> CSessionCache::FindSession(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_SessionsLock);
    auto where = m_Sessions.find(id);
    return where == m_Sessions.end() ? nullptr : where->second;
}

std::string CSessionCache::FindSessionIf(const std::function<bool(const CSession&)>& predicate) {
    std::lock_guard<std::mutex> lock(m_SessionsLock);
    for (const auto& [id, session] : m_Sessions) {
        if (session && predicate(*session)) return id;
    }
    return {};
}

void CSessionCache::RemoveSession(const std::string& id) {
    std::shared_ptr<CSession> removed;
    std::lock_guard<std::mutex> lock(m_SessionsLock);
    auto where = m_Sessions.find(id);
    if (where == m_Sessions.end()) return;
    HTTPServer::Trace("Removed session {} from cache\n", id);
    removed = std::move(where->second);
    m_Sessions.erase(where);
}

void CSessionCache::SweepSessions() {
    const ULONGLONG now = GetTickCount64();
    std::vector<std::shared_ptr<CSession>> expired;
    std::lock_guard<std::mutex> lock(m_SessionsLock);
    for (auto where = m_Sessions.begin(); where != m_Sessions.end();) {
        const CSession* session = where->second.get();
        // An entry stored after now was read counts as new, so the subtraction
        // is only made when it cannot wrap.
        if (session != nullptr && !session->m_Completed && now > session->m_CreatedTick &&
            now - session->m_CreatedTick > kSessionLifetimeMs) {
            HTTPServer::Trace("Removed not completed session {} from cache\n", where->first);
            expired.push_back(std::move(where->second));
            where = m_Sessions.erase(where);
        } else {
            ++where;
        }
    }
}
