// The cookie-login demonstration: accounts, login handing out "SID", the home
// page only a login's "SID" opens, and logout, which ends that login. Accounts
// are completed entries of the session cache, kept for the life of the
// server; each login is an entry of its own under a fresh id, so a "SID" seen
// once stops working at its logout.
#include "auth/CookiePages.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "auth/CookieAccounts.h"
#include "auth/CookieCreationRate.h"
#include "auth/CookieRedirect.h"
#include "auth/CookieSite.h"
#include "auth/CookieTraceText.h"
#include "auth/ExplainTrace.h"
#include "auth/LoginExplain.h"
#include "platform/TickCount.h"
#include "protocol/FormReader.h"
#include "protocol/HeaderTokens.h"
#include "server/Reply.h"
#include "server/RequestHeaders.h"
#include "server/Trace.h"

namespace Auth {

namespace {

constexpr auto kHomePage = HTTPServer::DemoPage("<p>This page is the home page for Cookie authentication</html>");
constexpr auto kUserNameNotValidPage =
    HTTPServer::DemoPage("<p>The supplied username was not valid. Please try again.</html>");
constexpr auto kPasswordNotValidPage =
    HTTPServer::DemoPage("<p>This supplied password was not valid. Please try again.</html>");
constexpr auto kUserNameInUsePage =
    HTTPServer::DemoPage("<p>This username is already in use. Please try again.</html>");
constexpr auto kAccountCreatedPage =
    HTTPServer::DemoPage("<p>This new account has been created. Click <a href=\".?cookie\">here</a> to login.</html>");
constexpr auto kLoginFailedPage = HTTPServer::DemoPage("<p>An error occurred logging you in. Please try again.</html>");
constexpr auto kAccountsFullPage = HTTPServer::DemoPage(
    "<p>No more accounts can be created: this server holds as many as it is set to keep. Please log in to an "
    "existing account.</html>");
constexpr auto kTooManyCreationsPage =
    HTTPServer::DemoPage("<p>Too many accounts were created from your address. Please try again in a minute.</html>");
constexpr auto kLoggedInPage = HTTPServer::DemoPage(
    "<p>You are now logged in. Click <a href=\".?cookie_homepage\">here</a> to access the home page.</html>");

HRESULT SendPage(HANDLE queue, const HTTP_REQUEST* request, std::string_view page, const char* setCookie = nullptr) {
    return HTTPServer::SendHtmlPage(queue, request->RequestId, page, setCookie);
}

HRESULT SendServerError(HANDLE queue, const HTTP_REQUEST* request) {
    return HTTPServer::SendInternalError(queue, request->RequestId);
}

// The limits' answers: a status a script can act on, with a page a person
// can read.
HRESULT SendAccountsFull(HANDLE queue, const HTTP_REQUEST* request) {
    HTTP_RESPONSE response{};
    return HTTPServer::SendResponse(queue, &response, request->RequestId, 503, "Service Unavailable", "text/html",
                                    kAccountsFullPage.c_str(), static_cast<ULONG>(kAccountsFullPage.size()));
}

HRESULT SendTooManyCreations(HANDLE queue, const HTTP_REQUEST* request, ULONG retryAfterSeconds) {
    HTTP_RESPONSE response{};
    const std::string retryAfter = std::to_string(retryAfterSeconds);
    HTTPServer::SetKnownHeader(response, HttpHeaderRetryAfter, retryAfter.c_str());
    return HTTPServer::SendResponse(queue, &response, request->RequestId, 429, "Too Many Requests", "text/html",
                                    kTooManyCreationsPage.c_str(), static_cast<ULONG>(kTooManyCreationsPage.size()));
}

struct CAccountForm {
    std::u16string m_UserName;
    std::u16string m_Password;
};

// Reads "username" and "password"; when either is missing or empty, or the
// body cannot be read, answers the request itself and returns false.
bool ReadAccountForm(HANDLE queue, const HTTP_REQUEST* request, CAccountForm& form, HRESULT& sent) {
    Protocol::CFormFields fields;
    const HRESULT read = Protocol::ReadFormFields(queue, request, fields);
    if (read == Protocol::E_FORM_BODY_TOO_LARGE) {
        HTTPServer::Trace("Form body was too large\n");
        sent = HTTPServer::SendStatus(queue, request->RequestId, 413, "Payload Too Large");
        return false;
    }
    if (FAILED(read)) {
        sent = SendServerError(queue, request);
        return false;
    }
    auto userName = fields.find(u"username");
    if (userName == fields.end() || userName->second.empty()) {
        HTTPServer::Trace("Username was not valid\n");
        sent = SendPage(queue, request, kUserNameNotValidPage);
        return false;
    }
    auto password = fields.find(u"password");
    if (password == fields.end() || password->second.empty()) {
        HTTPServer::Trace("Password was not valid\n");
        sent = SendPage(queue, request, kPasswordNotValidPage);
        return false;
    }
    form.m_UserName = std::move(userName->second);
    form.m_Password = std::move(password->second);
    return true;
}

// Only the console tells the two apart: the client gets the same page for
// both, so it cannot find out which names have accounts.
void ExplainLoginRefusal(std::u16string_view userName, bool accountFound) {
    if (!ExplainEnabled()) return;
    const std::string name = ExplainPrintable(userName);
    TraceExplained(accountFound ? fmt::format("login refused: the account \"{}\" exists, but that is not its "
                                              "password (the answer to the client does not say so)\n",
                                              name)
                                : fmt::format("login refused: no account is named \"{}\" (names are exact, letter "
                                              "case included; create the account first)\n",
                                              name));
}

}  // namespace

ULONG OnCreateAccount(HANDLE queue, const HTTP_REQUEST* request, CSessionCache& sessions) {
    CAccountForm form;
    HRESULT sent = S_OK;
    if (!ReadAccountForm(queue, request, form, sent)) return static_cast<ULONG>(sent);

    CCookieAccounts accounts(sessions);
    if (accounts.Exists(form.m_UserName)) {
        HTTPServer::Trace("Username is already in use\n");
        return static_cast<ULONG>(SendPage(queue, request, kUserNameInUsePage));
    }

    // Only a creation that would store an account counts against the rate.
    ULONG retryAfter = 0;
    if (!sessions.CreationRate().TryTake(CreationRateKey(*request), GetTickCount64(), retryAfter)) {
        HTTPServer::Trace(
            "Too many accounts created from this client address: retry in {} s "
            "(TESSALOOM_ACCOUNTS_PER_MINUTE)\n",
            retryAfter);
        return static_cast<ULONG>(SendTooManyCreations(queue, request, retryAfter));
    }

    std::string id;
    if (CreateSessionId(id) < 0) return static_cast<ULONG>(SendServerError(queue, request));
    HTTPServer::Trace("Creating new session of {} with username: \"{}\"\n", RedactSecret(id),
                      HTTPServer::Wide(HTTPServer::PrintableText(form.m_UserName)));

    // The name is checked again under the lock that stores the account: another
    // creation of the same name may have been stored since the first check.
    const CCookieAccounts::ECreated created = accounts.Create(id, form.m_UserName, form.m_Password);
    if (created == CCookieAccounts::ECreated::Failed) return static_cast<ULONG>(SendServerError(queue, request));
    if (created == CCookieAccounts::ECreated::TooMany || created == CCookieAccounts::ECreated::TooLarge) {
        HTTPServer::Trace(
            "Account limit reached ({}): no account created\n",
            created == CCookieAccounts::ECreated::TooMany ? "TESSALOOM_ACCOUNTS_MAX" : "TESSALOOM_ACCOUNTS_MAX_BYTES");
        return static_cast<ULONG>(SendAccountsFull(queue, request));
    }
    if (created == CCookieAccounts::ECreated::NameInUse) {
        HTTPServer::Trace("Username is already in use\n");
        return static_cast<ULONG>(SendPage(queue, request, kUserNameInUsePage));
    }
    return static_cast<ULONG>(SendPage(queue, request, kAccountCreatedPage));
}

ULONG OnLoginCookie(HANDLE queue, const HTTP_REQUEST* request, CSessionCache& sessions) {
    HTTPServer::Trace("Doing cookie login authentication\n");
    CAccountForm form;
    HRESULT sent = S_OK;
    if (!ReadAccountForm(queue, request, form, sent)) return static_cast<ULONG>(sent);

    // Every login gets an id of its own: the account's id is never handed out,
    // and a logout can end one login without touching the account.
    std::string id;
    if (CreateSessionId(id) < 0) return static_cast<ULONG>(SendServerError(queue, request));
    bool accountFound = false;
    if (!CCookieAccounts(sessions).LogIn(id, form.m_UserName, form.m_Password, &accountFound)) {
        HTTPServer::Trace("Login attempt was unsuccessful\n");
        ExplainLoginRefusal(form.m_UserName, accountFound);
        return static_cast<ULONG>(SendPage(queue, request, kLoginFailedPage));
    }
    HTTPServer::Trace("Login attempt was successful\n");
    ExplainCookieAccount(form.m_UserName);
    const std::string cookie = LoginCookie(id, request->pSslInfo != nullptr);
    return static_cast<ULONG>(SendPage(queue, request, kLoggedInPage, cookie.c_str()));
}

ULONG OnCookieHomePage(HANDLE queue, const HTTP_REQUEST* request, CSessionCache& sessions) {
    const std::string header = HTTPServer::KnownHeaderValue(request, HttpHeaderCookie);

    std::string sid;
    if (Protocol::FindCookie(header, "SID", sid)) {
        std::shared_ptr<CSession> entry = CCookieAccounts(sessions).FindLogin(sid);
        // Handshakes and accounts live in the same cache; only a login opens the page.
        if (entry != nullptr) {
            HTTPServer::Trace("Located session from cookie of \"{}\" on cookie homepage\n",
                              HTTPServer::PrintableText(RedactSecret(sid)));
            ExplainCookieAccount(entry->m_UserName);
            return static_cast<ULONG>(SendPage(queue, request, kHomePage));
        }
    }

    HTTPServer::Trace("Failed to locate session from cookie header of \"{}\" on cookie homepage\n",
                      HTTPServer::PrintableText(RedactCookieHeader(header)));
    ExplainCookieRefusal(sid.empty() ? "no SID cookie" : "the SID names no login (logged out, or never issued)");
    std::string location;
    if (!CookieLoginLocation(*request, location)) return static_cast<ULONG>(SendServerError(queue, request));
    HTTP_RESPONSE response{};
    HTTPServer::SetKnownHeader(response, HttpHeaderLocation, location.c_str());
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, response, request->RequestId, 302, "Found"));
}

void RevokeCookieLogin(const HTTP_REQUEST* request, CSessionCache& sessions) {
    const std::string header = HTTPServer::KnownHeaderValue(request, HttpHeaderCookie);
    std::string sid;
    if (Protocol::FindCookie(header, "SID", sid) && CCookieAccounts(sessions).LogOut(sid)) {
        HTTPServer::Trace("Removed login session {} from cache\n", RedactSecret(sid));
    }
}

}  // namespace Auth
