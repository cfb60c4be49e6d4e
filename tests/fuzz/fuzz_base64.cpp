// Lenient base64: decoding never fails, and what it decodes re-encodes to text
// that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string decoded = Protocol::Base64Decode(text);
    std::string encoded = Protocol::Base64Encode(decoded);
    if (Protocol::Base64Decode(encoded) != decoded) std::abort();
    if (Protocol::Base64Decode(Protocol::Base64Encode(text)) != text) std::abort();
    return 0;
}
