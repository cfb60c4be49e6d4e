// The explanations of security tokens on arbitrary bytes: NTLM messages,
// SPNEGO tokens with whatever they carry, Kerberos AP-REQ, AP-REP and
// KRB-ERROR. Whatever comes in, the text is whole lines with no control
// character but their line ends, so no client can forge or hide a console line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/SspiExplain.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ULONG needed = 0;
    Check(!ExplainSecurityTokenA(data, static_cast<ULONG>(size), nullptr, &needed));
    Check(needed > 1);
    std::string text(needed, '\0');
    ULONG written = needed;
    Check(ExplainSecurityTokenA(data, static_cast<ULONG>(size), text.data(), &written) != FALSE);
    Check(written + 1 == needed && text[written] == '\0');
    text.resize(written);
    Check(text.back() == '\n');
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        Check(c >= 0x20 ? c != 0x7F : c == '\n');
        // C1 controls (U+0080..U+009F) and bidirectional overrides are escaped.
        if (c == 0xC2 && i + 1 < text.size()) Check(static_cast<unsigned char>(text[i + 1]) > 0x9F);
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            auto third = static_cast<unsigned char>(text[i + 2]);
            Check(third < 0xAA || third > 0xAE);
        }
    }
    return 0;
}
