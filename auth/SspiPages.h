#pragma once

#include "auth/Credentials.h"
#include "auth/SessionCache.h"
#include "platform/HttpApi.h"

ULONG OnNTLM(HANDLE requestQueue, const HTTP_REQUEST* request, CCredHandle& credentials, CSessionCache& sessions);
ULONG OnNegotiate(HANDLE requestQueue, const HTTP_REQUEST* request, CCredHandle& credentials,
                  CSessionCache& sessions);
