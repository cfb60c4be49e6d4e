/*
 * Answers the Digest page's requests. OnDigest copies the headers, the raw target and a body flag
 * into a CDigestRequest, lets VerifyDigest decide, and turns the outcome into a reply. Both
 * challenge outcomes go through SendDigestChallenge, which stores a new session each time.
 */
#include "auth/DigestPage.h"

#include <string>

#include "auth/DigestChallenge.h"
#include "auth/DigestVerification.h"
#include "server/Reply.h"
#include "server/RequestHeaders.h"

namespace Auth {

namespace {

constexpr auto kProtectedPage = HTTPServer::DemoPage("<p>This page is protected using Digest authentication</html>");
constexpr auto kClearedCookie = HTTPServer::ExpiredCookie("DIGESTSID");

}  // namespace

ULONG SendDigestChallenge(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions,
                          const CAuthSettings& settings, bool stale) {
    CDigestChallenge challenge;
    if (!PrepareDigestChallenge(sessions, settings, challenge, stale)) {
        return static_cast<ULONG>(HTTPServer::SendInternalError(requestQueue, request->RequestId));
    }
    HTTP_RESPONSE response{};
    // The header values point into challenge, which therefore has to live until SendStatus has
    // returned.
    HTTPServer::SetKnownHeader(response, HttpHeaderWwwAuthenticate, challenge.m_WwwAuthenticate.c_str());
    HTTPServer::SetKnownHeader(response, HttpHeaderSetCookie, challenge.m_SetCookie.c_str());
    return static_cast<ULONG>(HTTPServer::SendStatus(requestQueue, response, request->RequestId, 401, "Unauthorized"));
}

ULONG OnDigest(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions,
               const CAuthSettings& settings) {
    CDigestRequest digest;
    digest.m_Authorization = HTTPServer::KnownHeaderValue(request, HttpHeaderAuthorization);
    digest.m_Cookie = HTTPServer::KnownHeaderValue(request, HttpHeaderCookie);
    // Taken raw, with its length, because VerifyDigest compares it byte for byte with the uri the
    // client hashed; a decoded target would not match an escaped one.
    if (request->pRawUrl != nullptr) digest.m_Target.assign(request->pRawUrl, request->RawUrlLength);
    // The body may be still unread or already attached as chunks, so either sign counts.
    // VerifyDigest uses this to refuse qop "auth-int" on a request with a body.
    digest.m_HasBody =
        (request->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0 || request->EntityChunkCount != 0;
    switch (VerifyDigest(digest, sessions, settings)) {
        case EDigestOutcome::Challenge:
            return SendDigestChallenge(requestQueue, request, sessions, settings);
        case EDigestOutcome::StaleChallenge:
            return SendDigestChallenge(requestQueue, request, sessions, settings, /*stale=*/true);
        case EDigestOutcome::BadRequest:
            return static_cast<ULONG>(HTTPServer::SendStatus(requestQueue, request->RequestId, 400, "Bad Request"));
        case EDigestOutcome::Accepted:
            break;
    }
    // VerifyDigest has already removed the session, so the cookie is cleared along with the page.
    // Sending the same Authorization header again then finds no session and gets a stale
    // challenge.
    return static_cast<ULONG>(
        HTTPServer::SendHtmlPage(requestQueue, request->RequestId, kProtectedPage, kClearedCookie.c_str()));
}

}  // namespace Auth
