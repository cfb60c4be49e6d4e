// The decisions of the Digest page, short of sending anything.
#pragma once

#include <string>

#include "auth/SessionCache.h"
#include "auth/Settings.h"

enum class EDigestOutcome {
    Challenge,   // a new challenge (401)
    BadRequest,  // 400, nothing changed
    Accepted,    // 200 with the protected page; the session is already removed
};

// Sweeps the cache, parses and traces the Authorization header, finds the
// DIGESTSID session, checks the parameters, compares the response and on
// success removes the session. The 400 and 200 outcomes are traced here.
EDigestOutcome VerifyDigest(const std::string& authorization, const std::string& cookie, CSessionCache& sessions,
                            const CAuthSettings& settings);
