// GET "?digest": HTTP Digest authentication (MD5-sess, qop "auth") of one
// configured user, with the nonce kept in the session cache under DIGESTSID.
#pragma once

#include "auth/AuthSettings.h"
#include "auth/SessionCache.h"
#include "platform/HttpApi.h"

namespace Auth {

// 401 "Unauthorized" with a new challenge and DIGESTSID cookie and no body, or
// 500 with nothing when no session id can be made. Returns the send status.
// stale marks the challenge stale=true (the answer was right, its nonce gone).
ULONG SendDigestChallenge(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions,
                          const CAuthSettings& settings, bool stale = false);

// 200 with the protected page, 400, or a new challenge. Returns the send status.
ULONG OnDigest(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions,
               const CAuthSettings& settings);

}  // namespace Auth
