#pragma once

#include <string>

#include "auth/AuthSettings.h"
#include "platform/HttpApi.h"

namespace Auth {

bool ParseBasicAuthorization(const std::string& authorization, std::string& userName, std::string& password);
ULONG OnBasic(HANDLE requestQueue, const HTTP_REQUEST* request, const CAuthSettings& settings);

}  // namespace Auth
