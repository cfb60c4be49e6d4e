/*
 * Routes each request to one page and owns what the pages share. OnRequest traces the request and
 * splits by verb: OnGet then compares the query, OnPost searches the path, and the handler they
 * pick calls a free function in Pages or Auth, lending it the request queue and the members it
 * needs. The credentials, session cache and settings are set up in the constructor, and the
 * destructor stops the server before they go. A page's result travels back through the router as
 * OnRequest's return value.
 */
#include "app/CSampleHTTPServer.h"

#include <chrono>
#include <string_view>

#include "app/RouterPages.h"
#include "auth/BasicPage.h"
#include "auth/CookiePages.h"
#include "auth/CookieSite.h"
#include "auth/DigestPage.h"
#include "auth/SspiPages.h"
#include "pages/ContentPages.h"
#include "platform/SystemInfo.h"
#include "server/Reply.h"
#include "server/Trace.h"
#include "server/TraceText.h"

namespace App {

using HTTPServer::Trace;
using HTTPServer::Wide;

namespace {

// The URL as the client sent it, after the HTTP layer decoded it: the query
// may carry any character, controls included.
std::u16string PrintableUrl(const HTTP_REQUEST* request) {
    // A string view built from a null pointer would read through it to find the length, so a
    // missing URL becomes an empty view.
    const PCWSTR url = request->CookedUrl.pFullUrl;
    return HTTPServer::PrintableText(url == nullptr ? std::u16string_view{} : std::u16string_view{url});
}

// The protocol, on HTTP/2 only: every HTTP/1.1 line stays as it always was.
const char* OverHttp2(const HTTP_REQUEST* request) {
    return (request->Flags & HTTP_REQUEST_FLAG_HTTP2) != 0 ? " over HTTP/2" : "";
}

}  // namespace

CSampleHTTPServer::CSampleHTTPServer(std::size_t threadCount, bool workStealing, bool paused, bool messagePump)
    : CServer(threadCount, workStealing, paused, messagePump), m_Settings(Auth::ReadAuthSettingsFromEnvironment()) {
    m_NTLMCred.Acquire(u"NTLM");
    m_NegotiateCred.Acquire(u"Negotiate");
    // m_Sessions is declared before m_Settings and so is constructed first; the limits can be
    // handed over only here, once both exist.
    m_Sessions.SetAccountLimits(m_Settings.m_Accounts);
    // Handshakes that clients abandon go within a second of expiring, even
    // when no authentication page is asked for.
    m_Sessions.SweepEvery(std::chrono::seconds(1));
}

// No worker may still be inside a page when the members the pages use go.
CSampleHTTPServer::~CSampleHTTPServer() {
    // The base destructor runs after this class's members are destroyed, so leaving the stop to it
    // would be too late.
    Stop();
}

ULONG CSampleHTTPServer::OnRequest(const HTTP_REQUEST* request) {
    switch (request->Verb) {
        case HttpVerbGET:
            Trace("{:04X}, Got GET request for {}{}\n", GetCurrentThreadId(), Wide(PrintableUrl(request)),
                  OverHttp2(request));
            return OnGet(request);
        case HttpVerbPOST:
            Trace("{:04X}, Got POST request for {}{}\n", GetCurrentThreadId(), Wide(PrintableUrl(request)),
                  OverHttp2(request));
            return OnPost(request);
        default:
            // HEAD, PUT and the like end here with 501, whatever their URL.
            Trace("{:04X}, Got an unknown request for {}{}\n", GetCurrentThreadId(), Wide(PrintableUrl(request)),
                  OverHttp2(request));
            return static_cast<ULONG>(SendStatus(request->RequestId, 501, "Not Implemented"));
    }
}

// The query string alone chooses the page, whole and case-sensitively.
ULONG CSampleHTTPServer::OnGet(const HTTP_REQUEST* request) {
    // The pointer is null when the URL has no query, and otherwise starts at the "?" itself, which
    // is why the literals below include it. Since the whole text must match, "?file&x=1" and
    // "?File" both get the home page.
    if (request->CookedUrl.pQueryString == nullptr) return SendPage(request, kHomePage);
    std::u16string_view query(request->CookedUrl.pQueryString);
    if (query == u"?dir_listing") return OnDirListing(request);
    if (query == u"?file") return OnFileDownload(request);
    if (query == u"?basic") return OnBasic(request);
    if (query == u"?ntlm") return OnNTLM(request);
    if (query == u"?negotiate") return OnNegotiate(request);
    if (query == u"?digest") return OnDigest(request);
    if (query == u"?cookie") return SendPage(request, kLoginFormPage);
    if (query == u"?cookie_homepage") return OnCookieHomePage(request);
    return SendPage(request, kHomePage);
}

// A word anywhere in the path and query chooses the page, first match wins.
ULONG CSampleHTTPServer::OnPost(const HTTP_REQUEST* request) {
    // pAbsPath runs on to the end of the URL, so a POST to "/x?LoginCookie&postecho" is an echo:
    // "postecho" is tested first. A null path becomes an empty one, matches nothing and ends at
    // the 404.
    std::u16string_view path(request->CookedUrl.pAbsPath != nullptr ? request->CookedUrl.pAbsPath : u"");
    if (path.find(u"postecho") != std::u16string_view::npos) return OnPostEcho(request);
    if (path.find(u"CreateAccount") != std::u16string_view::npos) return OnCreateAccount(request);
    if (path.find(u"LoginCookie") != std::u16string_view::npos) return OnLoginCookie(request);
    if (path.find(u"LogoutCookie") != std::u16string_view::npos) {
        Trace("Logging out user\n");
        // A form on another site must not end the login.
        if (std::string reason = Auth::CrossSiteReason(*request); !reason.empty())
            return Auth::RefuseCrossSiteRequest(m_RequestQueue.Get(), request, reason);
        // The refusal above returns before this, leaving the login as it was. The result of the
        // revocation is not looked at: a client that had no login gets the same page and cookie
        // header.
        Auth::RevokeCookieLogin(request, m_Sessions);
        return SendPage(request, kLoggedOutPage, kClearLoginCookie.c_str());
    }
    return static_cast<ULONG>(SendStatus(request->RequestId, 404, "Not found"));
}

// The header defaults setCookie to nullptr; of the calls here, only the logout passes one.
ULONG CSampleHTTPServer::SendPage(const HTTP_REQUEST* request, std::string_view page, PCSTR setCookie) {
    return static_cast<ULONG>(HTTPServer::SendHtmlPage(m_RequestQueue.Get(), request->RequestId, page, setCookie));
}

ULONG CSampleHTTPServer::OnDirListing(const HTTP_REQUEST* request) {
    return Pages::OnDirListing(m_RequestQueue.Get(), request);
}
ULONG CSampleHTTPServer::OnFileDownload(const HTTP_REQUEST* request) {
    return Pages::OnFileDownload(m_RequestQueue.Get(), request);
}
ULONG CSampleHTTPServer::OnBasic(const HTTP_REQUEST* request) {
    return Auth::OnBasic(m_RequestQueue.Get(), request, m_Settings);
}
// An NTLM handshake takes several requests, so its state has to outlive this call; that is what
// the cache is passed for.
ULONG CSampleHTTPServer::OnNTLM(const HTTP_REQUEST* request) {
    return Auth::OnNTLM(m_RequestQueue.Get(), request, m_NTLMCred, m_Sessions);
}
ULONG CSampleHTTPServer::OnNegotiate(const HTTP_REQUEST* request) {
    return Auth::OnNegotiate(m_RequestQueue.Get(), request, m_NegotiateCred, m_Sessions);
}
ULONG CSampleHTTPServer::OnDigest(const HTTP_REQUEST* request) {
    return Auth::OnDigest(m_RequestQueue.Get(), request, m_Sessions, m_Settings);
}
// CCookieAccounts keeps accounts and logins in the session cache, so the cookie pages and the
// logout in OnPost must all be given the same one.
ULONG CSampleHTTPServer::OnCookieHomePage(const HTTP_REQUEST* request) {
    return Auth::OnCookieHomePage(m_RequestQueue.Get(), request, m_Sessions);
}
ULONG CSampleHTTPServer::OnPostEcho(const HTTP_REQUEST* request) {
    return Pages::OnPostEcho(m_RequestQueue.Get(), request);
}
ULONG CSampleHTTPServer::OnCreateAccount(const HTTP_REQUEST* request) {
    return Auth::OnCreateAccount(m_RequestQueue.Get(), request, m_Sessions);
}
ULONG CSampleHTTPServer::OnLoginCookie(const HTTP_REQUEST* request) {
    return Auth::OnLoginCookie(m_RequestQueue.Get(), request, m_Sessions);
}

}  // namespace App
