// How fast one client may create cookie-login accounts.
#pragma once

#include <map>
#include <string>

#include "platform/HttpApi.h"
#include "platform/ThreadSafety.h"
#include "platform/WinTypes.h"

namespace Auth {

// The key a request's client is counted under: its IPv4 address, or the /64
// of its IPv6 address, since one IPv6 client commonly holds a whole /64.
// Empty when the record carries no address.
std::string CreationRateKey(const HTTP_REQUEST& request);

// A rate per key, allowing a burst of as many as the rate per minute and then
// one every 60 s / rate (the generic cell rate algorithm: each key keeps only
// the time its next creation is due). At most kMaxKeys keys are held; keys
// whose burst has come back in full are forgotten first, as if never seen.
class CCreationRate {
  public:
    static constexpr std::size_t kMaxKeys = 4096;

    explicit CCreationRate(ULONG perMinute = 30) : m_PerMinute(perMinute == 0 ? 1 : perMinute) {}
    CCreationRate(const CCreationRate&) = delete;
    CCreationRate& operator=(const CCreationRate&) = delete;

    // Changes the rate; for the settings read at start.
    void SetPerMinute(ULONG perMinute) EXCLUDES(m_Lock);

    // Counts one creation for key at now (GetTickCount64 milliseconds) and
    // returns true when it is within the rate; otherwise counts nothing,
    // returns false and sets retryAfterSeconds (at least 1). Also false when
    // kMaxKeys other keys are all still counting.
    bool TryTake(const std::string& key, ULONGLONG now, ULONG& retryAfterSeconds) EXCLUDES(m_Lock);

  private:
    void ForgetRestedLocked(ULONGLONG now) REQUIRES(m_Lock);

    Tessaloom::CMutex m_Lock;
    ULONG m_PerMinute GUARDED_BY(m_Lock);
    // Per key, the time at which its burst would be back in full once more
    // creations stop (the "theoretical arrival time" plus the burst).
    std::map<std::string, ULONGLONG> m_Due GUARDED_BY(m_Lock);
};

}  // namespace Auth
