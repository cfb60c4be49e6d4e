// Placeholder until the session cache is built: stores nothing.
#include "auth/SessionCache.h"

LONG CreateSessionId(std::string&) { return -1; }
void CSessionCache::StoreSession(const std::string&, std::shared_ptr<CSession>) {}
std::shared_ptr<CSession> CSessionCache::FindSession(const std::string&) { return {}; }
std::string CSessionCache::FindSessionIf(const std::function<bool(const CSession&)>&) { return {}; }
void CSessionCache::RemoveSession(const std::string&) {}
void CSessionCache::SweepSessions() {}
