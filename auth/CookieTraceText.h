// What the authentication traces may show of the secrets they mention. A "SID"
// value is a login credential until its logout, a browser's Cookie header
// carries every cookie of the host, other applications' sessions included, and
// a Digest answer to a live nonce logs in: the console shows none of them
// whole. Client text the traces repeat goes through PrintableText.
#pragma once

#include <string>
#include <string_view>

#include "server/TraceText.h"

namespace Auth {

// Enough of a secret to tell two apart, never the whole: at most 8 leading
// characters and at most a quarter of the value, then "...". An empty value
// stays empty.
std::string RedactSecret(std::string_view secret);

// The Cookie header with each cookie's value redacted as RedactSecret does;
// names and separators stay. A piece without "=" is all value.
std::string RedactCookieHeader(std::string_view header);

}  // namespace Auth
