// The ALPN list a client offers, as the https layer reads it to choose
// "http/1.1": whatever the bytes, the answer is -1 or the offset of a name
// "http/1.1" inside the list, right after its length byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/http/TlsContext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFF) return 0;  // the extension's own bound
    int at = Platform::Http::FindHttp11(data, static_cast<unsigned>(size));
    if (at < 0) return 0;
    auto offset = static_cast<std::size_t>(at);
    if (offset < 1 || offset + 8 > size || data[offset - 1] != 8 || std::memcmp(data + offset, "http/1.1", 8) != 0)
        std::abort();
    return 0;
}
