// The parameters of a Digest Authorization header and the MD5-sess values
// computed from them (RFC 2617).
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace Auth {

// One Authorization header's Digest parameters, as the client sent them.
// algorithm and nc keep any quotes they came with; the others are unquoted.
struct CDigestAuthorization {
    std::string username;
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string algorithm;
    std::string response;
    std::string qop;
    std::string nc;
    std::string cnonce;
    std::string opaque;
    // The key of the first parameter the header named more than once, empty
    // when none was: such a header is refused (RFC 7235 2.1), since a check
    // and the hash could otherwise read different copies.
    std::string repeated;
};

// Overwrites parameters; true when the value's scheme is "Digest" (any case).
// Keys are recognised in any case when "=" follows them directly; a later
// repeat of a key wins, and repeated names the first key sent twice; unknown
// parameters are ignored.
bool ParseDigestAuthorization(const std::string& value, CDigestAuthorization& parameters);

// MD5-sess HA1: H(H(userName:realm:password):nonce:cnonce), lower-case hex.
std::string DigestHA1(const CDigestAuthorization& parameters, const std::string& userName, const std::string& password);

// H(method:uri) for qop "auth", H(method:uri:H(body)) for "auth-int" (either in
// any case); empty for any other qop.
std::string DigestHA2(const CDigestAuthorization& parameters, const std::string& method, const void* body,
                      ULONG bodyLength);

// H(ha1:nonce:nc:cnonce:qop:ha2) for qop "auth" or "auth-int"; empty otherwise.
std::string DigestResponse(const CDigestAuthorization& parameters, const std::string& ha1, const std::string& ha2);

}  // namespace Auth
