// Basic Authorization header parsing on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/BasicAuthorization.h"

// Ignores whether the header parsed, so an input fails only when the parser itself crashes, hangs
// or trips a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string header(reinterpret_cast<const char*>(data), size);
    std::string user;
    std::string password;
    Auth::ParseBasicAuthorization(header, user, password);
    return 0;
}
