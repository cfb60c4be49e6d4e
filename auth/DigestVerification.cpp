#include "auth/DigestVerification.h"

#include "auth/CookieTraceText.h"
#include "auth/DigestAuthorization.h"
#include "auth/DigestChallenge.h"
#include "auth/DigestExplain.h"
#include "protocol/AsciiText.h"
#include "protocol/ConstantTime.h"
#include "protocol/HeaderTokens.h"
#include "server/Trace.h"

namespace Auth {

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
    return !p.qop.empty() && !p.nonce.empty() && Protocol::EqualsIgnoringAsciiCase(p.algorithm, "MD5-sess") &&
           !p.username.empty() && !p.response.empty() && !p.cnonce.empty() && !p.nc.empty();
}

EDigestOutcome BadRequest() {
    HTTPServer::Trace("Returning 400 Digest Bad Request response\n");
    return EDigestOutcome::BadRequest;
}

}  // namespace

EDigestOutcome VerifyDigest(const CDigestRequest& request, CSessionCache& sessions, const CAuthSettings& settings) {
    sessions.SweepSessions();

    CDigestAuthorization parameters;
    if (!ParseDigestAuthorization(request.m_Authorization, parameters)) {
        ExplainDigestOutcome("new challenge", "no Digest Authorization header");
        return EDigestOutcome::Challenge;
    }
    TraceParameters(request.m_Authorization, parameters);
    ExplainDigestParameters(parameters);

    std::string sessionId;
    std::string sessionNonce;
    bool live = false;
    // An empty value (a cleared cookie sent back as it was) names no session.
    if (Protocol::FindCookie(request.m_Cookie, "DIGESTSID", sessionId) && !sessionId.empty()) {
        if (std::shared_ptr<CSession> session = sessions.FindSession(sessionId)) {
            HTTPServer::Trace("Located session from cookie of {}\n", sessionId);
            sessionNonce = session->m_Nonce;
            live = true;
        }
    } else if (std::shared_ptr<CSession> session = sessions.FindSessionByNonce(parameters.nonce, sessionId)) {
        // Clients that keep no cookies (httpx, curl without its cookie engine)
        // name their session by the nonce, which is as hard to guess as an id.
        HTTPServer::Trace("Located session from nonce of {}\n", sessionId);
        sessionNonce = session->m_Nonce;
        live = true;
    }

    if (!parameters.repeated.empty()) {
        EDigestOutcome answer = BadRequest();
        ExplainDigestOutcome("400 Bad Request", "the parameter " + parameters.repeated + " was sent more than once");
        return answer;
    }
    if (!HasRequiredParameters(parameters)) {
        EDigestOutcome answer = BadRequest();
        ExplainDigestOutcome("400 Bad Request", DigestParameterFault(parameters));
        return answer;
    }
    // The answer must be for this server's realm and this request (RFC 7616
    // 3.4.6), or it could be one captured for another page or realm.
    if (parameters.realm != DigestRealm(settings)) {
        EDigestOutcome answer = BadRequest();
        ExplainDigestOutcome("400 Bad Request", "the realm is not this server's realm");
        return answer;
    }
    if (parameters.uri != request.m_Target) {
        EDigestOutcome answer = BadRequest();
        ExplainDigestOutcome("400 Bad Request", "uri mismatch: the uri is not this request's target");
        return answer;
    }
    // auth-int binds the body; this page never reads one, so only a request
    // without a body can be checked, over the empty body.
    if (Protocol::EqualsIgnoringAsciiCase(parameters.qop, "auth-int") && request.m_HasBody) {
        EDigestOutcome answer = BadRequest();
        ExplainDigestOutcome("400 Bad Request", "qop=auth-int on a request with a body");
        return answer;
    }
    if (live && sessionNonce != parameters.nonce) {
        EDigestOutcome answer = BadRequest();
        ExplainDigestOutcome("400 Bad Request", "the nonce is not the one issued to this DIGESTSID session");
        return answer;
    }

    const std::string ha1 = DigestHA1(parameters, settings.m_DigestUserName, settings.m_DigestPassword);
    const std::string ha2 = DigestHA2(parameters, "GET", nullptr, 0);
    const std::string expected = DigestResponse(parameters, ha1, ha2);

    // With no user or no password configured nobody is admitted, not even a
    // client that hashed the empty credentials. The comparison takes the same
    // time wherever the values differ, so it reveals nothing about expected.
    const bool configured = !settings.m_DigestUserName.empty() && !settings.m_DigestPassword.empty();
    const bool matches = Protocol::ConstantTimeEquals(parameters.response, expected);
    // After a mismatch the session stays live, and the expected value is then a
    // working answer to its nonce: whoever reads the console could log in with
    // it. Show it whole only once it has been used up.
    HTTPServer::Trace("Correct Digest authorization response: {}\n",
                      matches && configured ? expected : RedactSecret(expected));
    ExplainDigestResponse(ha2, matches && configured);
    // HA1 is made from the configured name, so a right answer under another
    // name would pass the response check: the name is the user's claim.
    const bool right = configured && !expected.empty() && matches && parameters.username == settings.m_DigestUserName;
    if (!right) {
        const char* reason = !configured ? "no Digest user configured"
                             : !live && !matches
                                 ? "unknown nonce (no live DIGESTSID session), and the response does not match it"
                             : !matches || expected.empty() ? "the response does not match"
                                                            : "the username is not the configured user";
        ExplainDigestOutcome("new challenge", reason);
        return EDigestOutcome::Challenge;
    }
    // A right answer to a nonce no longer held (a browser's cached header
    // after the 200 cleared its cookie, or a sweep) is not a wrong password:
    // stale=true lets the client answer the new nonce without asking the user.
    if (!live) {
        ExplainDigestOutcome("stale challenge",
                             "unknown nonce: the response is right for a nonce the server no longer holds");
        return EDigestOutcome::StaleChallenge;
    }

    // Of equal answers arriving at once only the one that takes the entry
    // wins; the others answered a nonce that is gone by now.
    if (!sessions.RemoveSession(sessionId)) {
        ExplainDigestOutcome("stale challenge", "replay: another request used this nonce first");
        return EDigestOutcome::StaleChallenge;
    }
    HTTPServer::Trace("Returning 200 Digest authentication response\n");
    return EDigestOutcome::Accepted;
}

}  // namespace Auth
