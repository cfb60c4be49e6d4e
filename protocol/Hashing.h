// Digests and random tokens as lower-case hexadecimal text (two digits per
// byte, no separators). Every platform failure gives the empty string.
#pragma once

#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace Protocol {

// The digest of `length` bytes under a platform hash identifier ("MD5",
// "SHA256"). Zero bytes give the digest of the empty message.
std::string HashToHex(PCWSTR algorithmId, const void* data, ULONG length);
// The bytes of a byte string; of a wide string, its UTF-16 code units in memory
// order (two bytes per character), so the two never give the same digest.
std::string HashToHex(PCWSTR algorithmId, std::string_view bytes);
std::string HashToHex(PCWSTR algorithmId, std::u16string_view text);

// `byteCount` fresh bytes of the platform's cryptographic random generator.
std::string RandomHex(ULONG byteCount);

}  // namespace Protocol
