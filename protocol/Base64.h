// Base64 with the RFC 4648 alphabet, as the authentication headers carry it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Protocol {

// Lenient: every character outside the alphabet ("=" and white space
// included) is skipped; each group of four alphabet characters gives three
// bytes, and a final shorter group its whole bytes (two characters one byte,
// three characters two; a single leftover character none).
std::string Base64Decode(std::string_view text);

// With "=" padding and no line breaks. Empty on failure of the platform's
// encoder; empty input gives empty text as well.
std::string Base64Encode(const void* data, std::size_t length);
inline std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}

}  // namespace Protocol
