// HTTP Basic authentication against the one configured user. No session: each
// request carries the credentials and gets the page or the challenge.
#include "auth/BasicPage.h"

#include <string_view>

#include "protocol/ConstantTime.h"
#include "server/SendHelpers.h"
#include "server/Trace.h"

namespace {

constexpr char kRealmChallenge[] = "Basic realm=Basic authentication test";
constexpr std::string_view kProtectedPage =
    "<html><head><meta charset=\"UTF-8\"><title>Demo for Tessaloom</title></head>"
    "<p>This page is protected using Basic authentication</html>";

// Both comparisons always run, in constant time, so the answer's timing tells
// neither how much of the password was right nor whether the name was. An
// unset user or password never matches: an unconfigured page admits nobody.
bool IsConfiguredUser(const CAuthSettings& settings, const std::string& userName, const std::string& password) {
    if (settings.m_BasicUserName.empty() || settings.m_BasicPassword.empty()) return false;
    const bool userMatches = ConstantTimeEquals(userName, settings.m_BasicUserName);
    const bool passwordMatches = ConstantTimeEquals(password, settings.m_BasicPassword);
    return userMatches & passwordMatches;
}

}  // namespace

ULONG OnBasic(HANDLE requestQueue, const HTTP_REQUEST* request, const CAuthSettings& settings) {
    // Neither this value nor anything decoded from it is ever traced.
    const HTTP_KNOWN_HEADER& header = request->Headers.KnownHeaders[HttpHeaderAuthorization];
    const std::string authorization =
        header.pRawValue == nullptr ? std::string{} : std::string(header.pRawValue, header.RawValueLength);

    std::string userName;
    std::string password;
    HTTP_RESPONSE response{};
    if (ParseBasicAuthorization(authorization, userName, password) && IsConfiguredUser(settings, userName, password)) {
        HTTPServer::Trace("Returning 200 Basic authentication response\n");
        return static_cast<ULONG>(HTTPServer::SendResponse(requestQueue, &response, request->RequestId, 200, "OK",
                                                           "text/html", kProtectedPage.data(),
                                                           static_cast<ULONG>(kProtectedPage.size())));
    }

    HTTPServer::Trace("Returning 401 Basic Unauthorized authentication response\n");
    HTTPServer::SetKnownHeader(response, HttpHeaderWwwAuthenticate, kRealmChallenge);
    HTTPServer::Trace("Returning Www-Authenticate header of {}\n", kRealmChallenge);
    return static_cast<ULONG>(HTTPServer::SendResponse(requestQueue, &response, request->RequestId, 401, "Unauthorized",
                                                       nullptr, nullptr, 0));
}
