#include "auth/DigestVerification.h"

#include "auth/CookieTraceText.h"

#include "auth/DigestAuthorization.h"
#include "protocol/AsciiText.h"
#include "protocol/ConstantTime.h"
#include "protocol/HeaderTokens.h"
#include "server/Trace.h"

namespace {

void TraceParameters(const std::string& authorization, const CDigestAuthorization& p) {
    HTTPServer::Trace(
        "Authorization header: {}\n"
        "Digest authorization username: {}\n"
        "Digest authorization realm: {}\n"
        "Digest authorization nonce: {}\n"
        "Digest authorization uri: {}\n"
        "Digest authorization algorithm: {}\n"
        "Digest authorization response: {}\n"
        "Digest authorization qop: {}\n"
        "Digest authorization nc: {}\n"
        "Digest authorization cnonce: {}\n"
        "Digest authorization opaque: {}\n",
        HTTPServer::PrintableText(authorization), HTTPServer::PrintableText(p.username),
        HTTPServer::PrintableText(p.realm), HTTPServer::PrintableText(p.nonce), HTTPServer::PrintableText(p.uri),
        HTTPServer::PrintableText(p.algorithm), HTTPServer::PrintableText(p.response), HTTPServer::PrintableText(p.qop),
        HTTPServer::PrintableText(p.nc), HTTPServer::PrintableText(p.cnonce), HTTPServer::PrintableText(p.opaque));
}

bool HasRequiredParameters(const CDigestAuthorization& p) {
    return !p.qop.empty() && !p.nonce.empty() && EqualsIgnoringAsciiCase(p.algorithm, "MD5-sess") &&
           !p.username.empty() && !p.response.empty() && !p.cnonce.empty() && !p.nc.empty();
}

EDigestOutcome BadRequest() {
    HTTPServer::Trace("Returning 400 Digest Bad Request response\n");
    return EDigestOutcome::BadRequest;
}

}  // namespace

EDigestOutcome VerifyDigest(const std::string& authorization, const std::string& cookie, CSessionCache& sessions,
                            const CAuthSettings& settings) {
    sessions.SweepSessions();

    CDigestAuthorization parameters;
    if (!ParseDigestAuthorization(authorization, parameters)) return EDigestOutcome::Challenge;
    TraceParameters(authorization, parameters);

    std::string sessionId;
    std::string sessionNonce;
    bool live = false;
    if (FindCookie(cookie, "DIGESTSID", sessionId)) {
        if (std::shared_ptr<CSession> session = sessions.FindSession(sessionId)) {
            HTTPServer::Trace("Located session from cookie of {}\n", sessionId);
            sessionNonce = session->m_Nonce;
            live = true;
        }
    }

    if (!HasRequiredParameters(parameters)) return BadRequest();
    if (!live) return EDigestOutcome::Challenge;
    if (sessionNonce != parameters.nonce) return BadRequest();

    const std::string ha1 = DigestHA1(parameters, settings.m_DigestUserName, settings.m_DigestPassword);
    const std::string ha2 = DigestHA2(parameters, "GET", nullptr, 0);
    const std::string expected = DigestResponse(parameters, ha1, ha2);

    // With no user or no password configured nobody is admitted, not even a
    // client that hashed the empty credentials. The comparison takes the same
    // time wherever the values differ, so it reveals nothing about expected.
    const bool configured = !settings.m_DigestUserName.empty() && !settings.m_DigestPassword.empty();
    const bool matches = ConstantTimeEquals(parameters.response, expected);
    // After a mismatch the session stays live, and the expected value is then a
    // working answer to its nonce: whoever reads the console could log in with
    // it. Show it whole only once it has been used up.
    HTTPServer::Trace("Correct Digest authorization response: {}\n",
                      matches && configured ? expected : RedactSecret(expected));
    if (!configured || expected.empty() || !matches) return EDigestOutcome::Challenge;

    sessions.RemoveSession(sessionId);
    HTTPServer::Trace("Returning 200 Digest authentication response\n");
    return EDigestOutcome::Accepted;
}
