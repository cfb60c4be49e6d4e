/*
 * Takes a Basic Authorization header apart in steps: scheme, token, decoding, then the split at
 * the colon. The outputs are written only once every check has passed.
 */
#include "auth/BasicAuthorization.h"

#include <algorithm>
#include <string_view>

#include "protocol/AsciiText.h"
#include "protocol/Base64.h"
#include "protocol/HeaderTokens.h"

namespace Auth {

bool ParseBasicAuthorization(const std::string& authorization, std::string& userName, std::string& password) {
    if (authorization.empty()) return false;
    Protocol::CQuotedTokenizer tokenizer(authorization);
    int position = 0;
    if (!Protocol::EqualsIgnoringAsciiCase(tokenizer.Next(' ', position), "basic")) return false;
    std::string token = tokenizer.Next(' ', position);
    if (token.empty()) return false;

    std::string decoded = Protocol::Base64Decode(token);
    // The decoded bytes count as text only up to a NUL.
    decoded.resize(std::min(decoded.size(), decoded.find('\0')));
    // The first colon splits, so "bob:a:b" gives "bob" and "a:b". "bob:" still succeeds, with an
    // empty password.
    std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    userName = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

}  // namespace Auth
