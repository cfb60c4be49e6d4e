#pragma once

#include <string>

#include "auth/Credentials.h"
#include "auth/SessionCache.h"
#include "platform/HttpApi.h"

namespace Auth {

ULONG OnNTLM(HANDLE requestQueue, const HTTP_REQUEST* request, CCredHandle& credentials, CSessionCache& sessions);
ULONG OnNegotiate(HANDLE requestQueue, const HTTP_REQUEST* request, CCredHandle& credentials, CSessionCache& sessions);

// The token of an Authorization header "<scheme> <base64>": the scheme compared
// without regard to ASCII case, the base64 decoded leniently (characters outside
// the alphabet skipped). False for an empty header, another scheme or no token;
// a token that decodes to nothing gives true and an empty token.
bool ExtractAuthToken(const std::string& header, const char* scheme, std::string& token);

// TESSALOOM_REQUIRE_CHANNEL_BINDING=1: on https a login that carries no
// channel binding is refused (500), as the platform's extended protection
// does when required. Off by default: curl and the Debian Kerberos clients
// send none.
bool ChannelBindingRequired();

}  // namespace Auth
