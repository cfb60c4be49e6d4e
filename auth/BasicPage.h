// The Basic authentication page.
#pragma once

#include "auth/AuthSettings.h"
#include "platform/HttpApi.h"

namespace Auth {

// GET "?basic": the protected page when the Authorization header names the
// configured user with its password, else 401 with the challenge "Basic
// realm=Basic authentication test". No session: every request carries both.
ULONG OnBasic(HANDLE requestQueue, const HTTP_REQUEST* request, const CAuthSettings& settings);

}  // namespace Auth
