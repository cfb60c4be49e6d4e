// HTTP Basic authentication against the one configured user. No session: each
// request carries the credentials and gets the page or the challenge.
#include "auth/BasicPage.h"

#include <string_view>

#include "auth/BasicAuthorization.h"
#include "auth/LoginExplain.h"
#include "protocol/ConstantTime.h"
#include "server/Reply.h"
#include "server/RequestHeaders.h"
#include "server/Trace.h"

namespace Auth {

namespace {

constexpr char kRealmChallenge[] = "Basic realm=Basic authentication test";
constexpr auto kProtectedPage = HTTPServer::DemoPage("<p>This page is protected using Basic authentication</html>");

// Both comparisons always run, in constant time, so the answer's timing tells
// neither how much of the password was right nor whether the name was. An
// unset user or password never matches: an unconfigured page admits nobody.
bool IsConfiguredUser(const CAuthSettings& settings, const std::string& userName, const std::string& password) {
    if (settings.m_BasicUserName.empty() || settings.m_BasicPassword.empty()) return false;
    const bool userMatches = Protocol::ConstantTimeEquals(userName, settings.m_BasicUserName);
    const bool passwordMatches = Protocol::ConstantTimeEquals(password, settings.m_BasicPassword);
    return userMatches & passwordMatches;
}

}  // namespace

ULONG OnBasic(HANDLE requestQueue, const HTTP_REQUEST* request, const CAuthSettings& settings) {
    // Neither this value nor the password decoded from it is ever traced; explain
    // mode shows the user name alone.
    const std::string authorization = HTTPServer::KnownHeaderValue(request, HttpHeaderAuthorization);

    std::string userName;
    std::string password;
    HTTP_RESPONSE response{};
    const bool parsed = ParseBasicAuthorization(authorization, userName, password);
    const bool accepted = parsed && IsConfiguredUser(settings, userName, password);
    if (accepted) {
        HTTPServer::Trace("Returning 200 Basic authentication response\n");
        ExplainBasic(parsed, userName, accepted);
        return static_cast<ULONG>(HTTPServer::SendHtmlPage(requestQueue, response, request->RequestId, kProtectedPage));
    }

    HTTPServer::Trace("Returning 401 Basic Unauthorized authentication response\n");
    HTTPServer::SetKnownHeader(response, HttpHeaderWwwAuthenticate, kRealmChallenge);
    HTTPServer::Trace("Returning Www-Authenticate header of {}\n", kRealmChallenge);
    ExplainBasic(parsed, userName, accepted);
    return static_cast<ULONG>(HTTPServer::SendStatus(requestQueue, response, request->RequestId, 401, "Unauthorized"));
}

}  // namespace Auth
