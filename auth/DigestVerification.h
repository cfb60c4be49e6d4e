// The decisions of the Digest page, short of sending anything.
#pragma once

#include <string>

#include "auth/AuthSettings.h"
#include "auth/SessionCache.h"

namespace Auth {

enum class EDigestOutcome {
    Challenge,       // a new challenge (401)
    StaleChallenge,  // a new challenge (401) with stale=true: the answer was
                     // right, but for a nonce the server no longer holds
    BadRequest,      // 400, nothing changed
    Accepted,        // 200 with the protected page; the session is already removed
};

// What the Digest page reads of one request.
struct CDigestRequest {
    std::string m_Authorization;  // the header's raw value, empty when absent
    std::string m_Cookie;         // the Cookie header's raw value, empty when absent
    std::string m_Target;         // the request-target as the request line sent it
    bool m_HasBody = false;       // whether the request carries an entity body
};

// Sweeps the cache, parses and traces the Authorization header, finds the
// session (by the DIGESTSID cookie, or by the nonce when the request carries
// no such cookie), checks the parameters against the configured user and
// realm and the request's target, compares the response and on success takes
// the session out of the cache, one winner for any number of equal answers.
// The 400 and 200 outcomes are traced here.
EDigestOutcome VerifyDigest(const CDigestRequest& request, CSessionCache& sessions, const CAuthSettings& settings);

}  // namespace Auth
