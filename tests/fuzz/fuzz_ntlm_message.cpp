// The NTLM acceptor of the security stand-in on arbitrary tokens: as the first
// token of a context (a NEGOTIATE, or anything out of turn), and as the
// AUTHENTICATE answering a CHALLENGE the context issued. The challenge and its
// clock are fixed, so that an AUTHENTICATE seed made by a real handshake stays
// valid and mutations start from a message that reaches every check.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/sspi/NtlmAcceptor.h"
#include "platform/sspi/NtlmUsers.h"

namespace {

using namespace Platform::Ntlm;

void Check(bool condition) {
    if (!condition) std::abort();
}

const std::array<std::uint8_t, 8> kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::uint64_t kTime = 0x01D9000000000000;

// The 32-byte NEGOTIATE curl and Chromium send (flags E2088297).
const std::uint8_t kNegotiate[32] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x97, 0x82, 0x08, 0xE2,
                                     0,   0,   0,   0,   32,  0,   0,   0, 0, 0, 0, 0, 32,   0,    0,    0};

std::shared_ptr<const CUserTable> Users() {
    static std::shared_ptr<const CUserTable> users = [] {
        auto table = std::make_shared<CUserTable>();
        std::string why;
        Check(table->Parse("Domain:User:Password\n:other:x\n", why));
        return table;
    }();
    return users;
}

}  // namespace

// Input: a mode byte, then the token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> token(data + 1, size - 1);
    CAcceptor acceptor(Users(), {u"SERVER", u"DOMAIN", u"server.example", u"example"});
    acceptor.FixChallenge(kChallenge, kTime);
    CBytes output;
    if ((data[0] & 1) == 0) {
        SECURITY_STATUS status = acceptor.Accept(token, output);
        Check(status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INVALID_TOKEN);
        Check(status != SEC_I_CONTINUE_NEEDED || !output.empty());
        return 0;
    }
    CBytes challenge;
    Check(acceptor.Accept(std::span<const std::uint8_t>(kNegotiate), challenge) == SEC_I_CONTINUE_NEEDED);
    SECURITY_STATUS status = acceptor.Accept(token, output);
    Check(status == SEC_E_OK || status == SEC_E_LOGON_DENIED || status == SEC_E_INVALID_TOKEN ||
          status == SEC_I_CONTINUE_NEEDED);
    if (status == SEC_E_OK) Check(acceptor.Complete() && !acceptor.UserName().empty());
    // Whatever happened, the challenge is spent: the same token never passes twice.
    if (status != SEC_I_CONTINUE_NEEDED) Check(acceptor.Accept(token, output) != SEC_E_OK);
    return 0;
}
