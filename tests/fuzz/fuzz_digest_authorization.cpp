// Digest Authorization header parsing on arbitrary text, and the MD5-sess
// values computed from whatever it parsed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/DigestAuthorization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string header(reinterpret_cast<const char*>(data), size);
    CDigestAuthorization parameters;
    if (!ParseDigestAuthorization(header, parameters)) return 0;
    std::string ha1 = DigestHA1(parameters, "user", "password");
    std::string ha2 = DigestHA2(parameters, "GET", data, static_cast<ULONG>(size));
    DigestResponse(parameters, ha1, ha2);
    return 0;
}
