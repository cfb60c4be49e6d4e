// Digest Authorization header parsing on arbitrary text, the MD5-sess values
// computed from whatever it parsed, and what explain mode would say of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/DigestAuthorization.h"
#include "auth/DigestExplain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string header(reinterpret_cast<const char*>(data), size);
    CDigestAuthorization parameters;
    if (!ParseDigestAuthorization(header, parameters)) return 0;
    std::string ha1 = DigestHA1(parameters, "user", "password");
    std::string ha2 = DigestHA2(parameters, "GET", data, static_cast<ULONG>(size));
    DigestResponse(parameters, ha1, ha2);
    // The reason is one line of printable text, whatever the client sent.
    for (char c : DigestParameterFault(parameters)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
}
