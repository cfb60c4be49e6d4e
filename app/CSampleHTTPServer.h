// The demonstration server: the server core on the sample pool, with the
// router, the security-package credentials, the session cache and the
// Basic/Digest settings that its pages use.
#pragma once

#include "auth/AuthSettings.h"
#include "auth/Credentials.h"
#include "auth/SessionCache.h"
#include "platform/HttpApi.h"
#include "server/CServer.h"
#include "threadpool/CSampleThreadPool.h"

namespace App {

class CSampleHTTPServer : public HTTPServer::CServer<CSampleThreadPool> {
  public:
    CSampleHTTPServer(std::size_t threadCount, bool workStealing, bool paused, bool messagePump);
    ~CSampleHTTPServer() override;

  protected:
    // The router: traces the request and hands it to exactly one page.
    ULONG OnRequest(const HTTP_REQUEST* request) override;

  private:
    ULONG OnGet(const HTTP_REQUEST* request);
    ULONG OnPost(const HTTP_REQUEST* request);
    ULONG SendPage(const HTTP_REQUEST* request, std::string_view page, PCSTR setCookie = nullptr);

    ULONG OnDirListing(const HTTP_REQUEST* request);
    ULONG OnFileDownload(const HTTP_REQUEST* request);
    ULONG OnBasic(const HTTP_REQUEST* request);
    ULONG OnNTLM(const HTTP_REQUEST* request);
    ULONG OnNegotiate(const HTTP_REQUEST* request);
    ULONG OnDigest(const HTTP_REQUEST* request);
    ULONG OnCookieHomePage(const HTTP_REQUEST* request);
    ULONG OnPostEcho(const HTTP_REQUEST* request);
    ULONG OnCreateAccount(const HTTP_REQUEST* request);
    ULONG OnLoginCookie(const HTTP_REQUEST* request);

    Auth::CCredHandle m_NTLMCred;
    Auth::CCredHandle m_NegotiateCred;
    Auth::CSessionCache m_Sessions;
    Auth::CAuthSettings m_Settings;
};

}  // namespace App
