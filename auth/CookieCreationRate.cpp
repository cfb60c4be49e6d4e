#include "auth/CookieCreationRate.h"

#include <algorithm>

#include "platform/SocketAddress.h"

namespace Auth {

std::string CreationRateKey(const HTTP_REQUEST& request) {
    BYTE bytes[16];
    const ULONG length = CopySocketAddressIp(request.Address.pRemoteAddress, bytes, sizeof bytes);
    // IPv6: the network part only.
    return std::string(reinterpret_cast<const char*>(bytes), length == 16 ? 8 : length);
}

void CCreationRate::SetPerMinute(ULONG perMinute) {
    Tessaloom::CMutexLock lock(m_Lock);
    m_PerMinute = perMinute == 0 ? 1 : perMinute;
    m_Due.clear();
}

void CCreationRate::ForgetRestedLocked(ULONGLONG now) {
    std::erase_if(m_Due, [now](const auto& entry) { return entry.second <= now; });
}

bool CCreationRate::TryTake(const std::string& key, ULONGLONG now, ULONG& retryAfterSeconds) {
    Tessaloom::CMutexLock lock(m_Lock);
    const ULONGLONG interval = std::max<ULONGLONG>(1, 60000 / m_PerMinute);
    const ULONGLONG burst = interval * m_PerMinute;  // the time a full burst takes to come back
    auto where = m_Due.find(key);
    if (where == m_Due.end()) {
        if (m_Due.size() >= kMaxKeys) ForgetRestedLocked(now);
        if (m_Due.size() >= kMaxKeys) {
            retryAfterSeconds = static_cast<ULONG>((interval + 999) / 1000);
            return false;
        }
        where = m_Due.emplace(key, now).first;
    }
    // Due is at most now + burst after every creation counted; one more
    // creation adds one interval, and fits while that stays within the burst.
    const ULONGLONG due = std::max(where->second, now);
    if (due + interval > now + burst) {
        const ULONGLONG wait = due + interval - now - burst;
        retryAfterSeconds = static_cast<ULONG>(std::max<ULONGLONG>(1, (wait + 999) / 1000));
        return false;
    }
    where->second = due + interval;
    return true;
}

}  // namespace Auth
