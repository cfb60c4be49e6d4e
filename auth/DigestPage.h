#pragma once

#include "auth/SessionCache.h"
#include "auth/Settings.h"
#include "platform/HttpApi.h"

ULONG OnDigest(HANDLE requestQueue, const HTTP_REQUEST* request, CSessionCache& sessions,
               const CAuthSettings& settings);
