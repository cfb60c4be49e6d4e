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
    Auth::CDigestAuthorization parameters;
    if (!Auth::ParseDigestAuthorization(header, parameters)) return 0;
    std::string ha1 = Auth::DigestHA1(parameters, "user", "password");
    std::string ha2 = Auth::DigestHA2(parameters, "GET", data, static_cast<ULONG>(size));
    Auth::DigestResponse(parameters, ha1, ha2);
    // The reason is one line of printable text, whatever the client sent.
    for (char c : Auth::DigestParameterFault(parameters)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
}
