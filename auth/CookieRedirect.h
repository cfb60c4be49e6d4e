// Where the cookie home page sends a visitor who is not logged in.
#pragma once

#include <string>

#include "platform/HttpApi.h"

namespace Auth {

// A path-absolute reference (RFC 9110 10.2.2, RFC 3986 4.2): the path of the
// request's target as the client sent it, still percent-encoded, followed by
// "?cookie". Neither the Host header nor the decoded path has a say in it, so
// the redirect always stays on this server and keeps "%23" an escape. Bytes
// a path may not hold (a backslash, which browsers read as "/", non-ASCII,
// controls) are percent-encoded, and a path beginning "//" is written "/.//",
// which a client cannot take for a host name. False when the request carries
// no target.
bool CookieLoginLocation(const HTTP_REQUEST& request, std::string& location);

}  // namespace Auth
