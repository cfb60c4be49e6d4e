#pragma once

#include "auth/SessionCache.h"
#include "platform/HttpApi.h"

namespace Auth {

ULONG OnCreateAccount(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions);
ULONG OnLoginCookie(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions);
ULONG OnCookieHomePage(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions);

// Logout's part in the cache: the login named by the request's "SID" cookie
// ends, so that value opens nothing any more. The caller sends the page.
void RevokeCookieLogin(const HTTP_REQUEST* request, CSessionCache& sessions);

}  // namespace Auth
