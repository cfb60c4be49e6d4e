#include "auth/DigestPage.h"

#include <string>

#include "auth/DigestChallenge.h"
#include "auth/DigestVerification.h"
#include "server/SendHelpers.h"

namespace {

constexpr char kProtectedPage[] =
    "<html><head><meta charset=\"UTF-8\"><title>Demo for Tessaloom</title></head>"
    "<p>This page is protected using Digest authentication</html>";

std::string KnownHeader(const HTTP_REQUEST* request, HTTP_HEADER_ID id) {
    const HTTP_KNOWN_HEADER& header = request->Headers.KnownHeaders[id];
    if (header.pRawValue == nullptr || header.RawValueLength == 0) return {};
    return std::string(header.pRawValue, header.RawValueLength);
}

}  // namespace

ULONG SendDigestChallenge(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions,
                          const CAuthSettings& settings) {
    CDigestChallenge challenge;
    if (!PrepareDigestChallenge(sessions, settings, challenge)) {
        return static_cast<ULONG>(
            HTTPServer::SendStatus(requestQueue, request->RequestId, 500, "Internal Server Error"));
    }
    HTTP_RESPONSE response{};
    HTTPServer::SetKnownHeader(response, HttpHeaderWwwAuthenticate, challenge.m_WwwAuthenticate.c_str());
    HTTPServer::SetKnownHeader(response, HttpHeaderSetCookie, challenge.m_SetCookie.c_str());
    return static_cast<ULONG>(HTTPServer::SendResponse(requestQueue, &response, request->RequestId, 401, "Unauthorized",
                                                       nullptr, nullptr, 0));
}

ULONG OnDigest(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions,
               const CAuthSettings& settings) {
    const std::string authorization = KnownHeader(request, HttpHeaderAuthorization);
    const std::string cookie = KnownHeader(request, HttpHeaderCookie);
    switch (VerifyDigest(authorization, cookie, sessions, settings)) {
        case EDigestOutcome::Challenge:
            return SendDigestChallenge(requestQueue, request, sessions, settings);
        case EDigestOutcome::BadRequest:
            return static_cast<ULONG>(HTTPServer::SendStatus(requestQueue, request->RequestId, 400, "Bad Request"));
        case EDigestOutcome::Accepted:
            break;
    }
    HTTP_RESPONSE response{};
    HTTPServer::SetKnownHeader(response, HttpHeaderSetCookie, "DIGESTSID=; expires=Thu, 01 Jan 1970 00:00:00 GMT");
    return static_cast<ULONG>(HTTPServer::SendResponse(requestQueue, &response, request->RequestId, 200, "OK",
                                                       "text/html", kProtectedPage, sizeof kProtectedPage - 1));
}
