#pragma once

#include "auth/SessionCache.h"
#include "platform/HttpApi.h"

ULONG OnCreateAccount(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions);
ULONG OnLoginCookie(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions);
ULONG OnCookieHomePage(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions);
