// The password side of the cookie-login accounts.
#pragma once

#include <string>
#include <string_view>

namespace Auth {

// SHA-256, as lower-case hex, over the UTF-16LE code units of password, ":"
// and salt (two bytes each, no terminator). Empty when hashing failed.
std::string PasswordHash(std::u16string_view password, std::string_view salt);

// Compares two digests in time that depends on their length only, so a
// login's timing tells nothing about how much of a guessed hash was right.
// An empty digest (hashing failed) equals nothing.
bool SameDigest(std::string_view computed, std::string_view stored);

}  // namespace Auth
