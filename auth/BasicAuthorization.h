// The Authorization header of the Basic scheme: "Basic" and the base64 of
// "user:password".
#pragma once

#include <string>

namespace Auth {

// The user name (before the first ":") and password (after it) of the decoded
// token, which counts as text only up to a NUL. False for an empty value, a
// scheme other than "Basic" in any letter case, no token, or no ":".
bool ParseBasicAuthorization(const std::string& authorization, std::string& userName, std::string& password);

}  // namespace Auth
