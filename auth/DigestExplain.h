// Explain mode for the Digest page: the client's parameters, HA2, whether the
// response matched, and why a request got 400 or a new challenge. HA1, the
// password and the expected response are never shown.
#pragma once

#include <string>

#include "auth/DigestAuthorization.h"

namespace Auth {

// What the traced parameters do not say themselves: those not sent, how the
// response is made, and what HA2 is made of for this request. No value the
// trace has just shown is repeated.
void ExplainDigestParameters(const CDigestAuthorization& parameters);
// Why the parameters cannot be checked at all, for the 400 that follows:
// a missing one, a quoted or other algorithm. Empty when nothing is wrong.
std::string DigestParameterFault(const CDigestAuthorization& parameters);
// HA2, and whether the client's response was the one expected.
void ExplainDigestResponse(const std::string& ha2, bool matched);
// The answer and its reason, as "400 Bad Request: why" or "new challenge: why".
void ExplainDigestOutcome(const char* answer, const std::string& reason);

}  // namespace Auth
