#pragma once

#include "platform/HttpApi.h"

ULONG OnPostEcho(HANDLE requestQueue, const HTTP_REQUEST* request);
ULONG OnDirListing(HANDLE requestQueue, const HTTP_REQUEST* request);
ULONG OnFileDownload(HANDLE requestQueue, const HTTP_REQUEST* request);
