#include "auth/DigestAuthorization.h"

#include <array>
#include <string_view>

#include "protocol/AsciiText.h"
#include "protocol/Hashing.h"
#include "protocol/HeaderTokens.h"

namespace Auth {

namespace {

std::string H(const std::string& text) {
    return Protocol::HashToHex(u"MD5", std::string_view(text));
}

struct CParameterKey {
    std::string_view m_Key;
    std::string CDigestAuthorization::*m_Field;
    bool m_Unquote;
};

// No key is the beginning of another, so the first match is the only one.
constexpr std::array<CParameterKey, 10> kKeys{{
    {"username=", &CDigestAuthorization::username, true},
    {"realm=", &CDigestAuthorization::realm, true},
    {"nonce=", &CDigestAuthorization::nonce, true},
    {"uri=", &CDigestAuthorization::uri, true},
    // Kept as sent, so a quoted algorithm is not "MD5-sess" and a quoted nc
    // enters the hash with its quotes.
    {"algorithm=", &CDigestAuthorization::algorithm, false},
    {"response=", &CDigestAuthorization::response, true},
    {"qop=", &CDigestAuthorization::qop, true},
    {"nc=", &CDigestAuthorization::nc, false},
    {"cnonce=", &CDigestAuthorization::cnonce, true},
    {"opaque=", &CDigestAuthorization::opaque, true},
}};

// seen has one flag per key of kKeys.
void StoreParameter(const std::string& token, CDigestAuthorization& parameters, std::array<bool, kKeys.size()>& seen) {
    const std::string lower = Protocol::AsciiLower(token);
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
        const CParameterKey& key = kKeys[k];
        if (lower.compare(0, key.m_Key.size(), key.m_Key) != 0) continue;
        if (seen[k] && parameters.repeated.empty()) parameters.repeated = key.m_Key.substr(0, key.m_Key.size() - 1);
        seen[k] = true;
        std::string& field = parameters.*key.m_Field;
        field = token.substr(key.m_Key.size());
        if (key.m_Unquote) Protocol::UnquoteValue(field);
        return;
    }
}

bool IsQop(const CDigestAuthorization& parameters, std::string_view qop) {
    return Protocol::EqualsIgnoringAsciiCase(parameters.qop, qop);
}

}  // namespace

bool ParseDigestAuthorization(const std::string& value, CDigestAuthorization& parameters) {
    parameters = CDigestAuthorization{};
    // The same tokens as TokenizeQuoted, with the quoted stretches found once:
    // a long header must not cost a scan of the whole value per parameter.
    const Protocol::CQuotedTokenizer tokens(value);
    int position = 0;
    std::string token = tokens.Next(' ', position);
    if (token.empty()) return false;
    if (!Protocol::EqualsIgnoringAsciiCase(Protocol::TrimWhiteSpace(token), "Digest")) return false;
    std::array<bool, kKeys.size()> seen{};
    for (token = tokens.Next(',', position); !token.empty(); token = tokens.Next(',', position)) {
        StoreParameter(Protocol::TrimWhiteSpace(token), parameters, seen);
    }
    return true;
}

std::string DigestHA1(const CDigestAuthorization& parameters, const std::string& userName,
                      const std::string& password) {
    // A failed inner hash must not leave a value anyone could compute.
    std::string inner = H(userName + ":" + parameters.realm + ":" + password);
    if (inner.empty()) return {};
    return H(inner + ":" + parameters.nonce + ":" + parameters.cnonce);
}

std::string DigestHA2(const CDigestAuthorization& parameters, const std::string& method, const void* body,
                      ULONG bodyLength) {
    if (IsQop(parameters, "auth")) return H(method + ":" + parameters.uri);
    if (IsQop(parameters, "auth-int")) {
        static const char kNoBytes = 0;
        std::string bodyHash =
            Protocol::HashToHex(u"MD5", body != nullptr ? body : &kNoBytes, body != nullptr ? bodyLength : 0);
        if (bodyHash.empty()) return {};
        return H(method + ":" + parameters.uri + ":" + bodyHash);
    }
    return {};
}

std::string DigestResponse(const CDigestAuthorization& parameters, const std::string& ha1, const std::string& ha2) {
    if (!IsQop(parameters, "auth") && !IsQop(parameters, "auth-int")) return {};
    if (ha1.empty() || ha2.empty()) return {};
    return H(ha1 + ":" + parameters.nonce + ":" + parameters.nc + ":" + parameters.cnonce + ":" + parameters.qop + ":" +
             ha2);
}

}  // namespace Auth
