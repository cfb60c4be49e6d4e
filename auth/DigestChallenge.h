// The challenge side of the Digest page: a new session with a fresh nonce per
// challenge, announced with WWW-Authenticate and the DIGESTSID cookie.
#pragma once

#include <string>

#include "auth/AuthSettings.h"
#include "auth/SessionCache.h"
#include "platform/TimeTypes.h"

namespace Auth {

// The realm announced when none is configured.
inline constexpr const char* kDefaultDigestRealm = "Digest authentication test";

// The realm announced, and required of every answer: the configured one, or
// the default.
std::string DigestRealm(const CAuthSettings& settings);

// The nonce's time stamp: year, then month, day, hour, minute, second as two
// digits and milliseconds as three, with no separators.
std::string FormatNonceTimeStamp(const SYSTEMTIME& time);

// MD5 of "<UTC time stamp>:<extra>:<16 random bytes as hex>": 32 lower-case hex
// digits, or empty when hashing or the random generator fails.
std::string CreateNonce(const std::string& extra);

// What one challenge sends.
struct CDigestChallenge {
    std::string m_WwwAuthenticate;
    std::string m_SetCookie;
};

// Everything of a challenge short of sending it: a new session id, a new entry
// holding the nonce, and the trace lines. False (nothing stored, nothing
// traced) when no session id can be made. stale adds ", stale=true" (RFC 7616
// 3.3): the client's answer was right but its nonce is no longer held.
bool PrepareDigestChallenge(CSessionCache& sessions, const CAuthSettings& settings, CDigestChallenge& challenge,
                            bool stale = false);

}  // namespace Auth
