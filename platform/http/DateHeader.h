// The Date header value for responses, formatted once per second per thread.
#pragma once

#include <string>

namespace Platform::Http {

// Appends the current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
void AppendDateHeader(std::string& out);

}  // namespace Platform::Http
