// Where the cookie home page sends a visitor who is not logged in.
#pragma once

#include <string>

#include "platform/HttpApi.h"

// The request's full URL without its query (scheme, host, port and path)
// followed by "?cookie", in the thread's ANSI code page. The cooked URL comes
// from a request the HTTP layer has parsed and validated: it holds no CR, LF
// or NUL, so the value cannot split the response's headers. False when the
// URL is missing or cannot be converted.
bool CookieLoginLocation(const HTTP_COOKED_URL& url, std::string& location);
