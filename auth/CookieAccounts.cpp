#include "auth/CookieAccounts.h"

#include "protocol/ConstantTime.h"
#include "protocol/Hashing.h"

namespace Auth {

std::string PasswordHash(std::u16string_view password, std::string_view salt) {
    // The byte order is fixed, not the machine's, so stored hashes mean the
    // same on any build.
    std::string bytes;
    bytes.reserve((password.size() + 1 + salt.size()) * 2);
    auto append = [&bytes](char16_t unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    };
    for (char16_t unit : password) append(unit);
    append(u':');
    for (char c : salt) append(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return Protocol::HashToHex(u"SHA256", bytes.data(), static_cast<ULONG>(bytes.size()));
}

bool SameDigest(std::string_view computed, std::string_view stored) {
    return !computed.empty() && Protocol::ConstantTimeEquals(computed, stored);
}

}  // namespace Auth
