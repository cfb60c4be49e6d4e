// SPNEGO's tokens and the NTLM-in-SPNEGO acceptor on arbitrary input. Mode 0:
// the token as a client's first one (its NegTokenInit, and the acceptor's
// answer when it selects NTLM); mode 1: as a NegTokenResp, which must encode
// back to the very same bytes; mode 2: as the NegTokenResp answering the
// CHALLENGE of a fixed handshake, so that a seed carrying a real AUTHENTICATE
// and mechListMIC reaches every check.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/sspi/SpnegoNtlm.h"
#include "platform/sspi/SpnegoTokens.h"

namespace {

using namespace Platform::Spnego;
using Platform::Ntlm::CBytes;

void Check(bool condition) {
    if (!condition) std::abort();
}

const std::array<std::uint8_t, 8> kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::uint64_t kTime = 0x01D9000000000000;

// The 32-byte NEGOTIATE curl and Chromium send (flags E2088297), as the
// optimistic token of a NegTokenInit that offers NTLM alone.
const std::uint8_t kInit[] = {0x60, 0x40, 0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02, 0xa0, 0x36, 0x30, 0x34,
                              0xa0, 0x0e, 0x30, 0x0c, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02,
                              0x02, 0x0a, 0xa2, 0x22, 0x04, 0x20, 'N',  'T',  'L',  'M',  'S',  'S',  'P',  0,
                              1,    0,    0,    0,    0x97, 0x82, 0x08, 0xE2, 0,    0,    0,    0,    32,   0,
                              0,    0,    0,    0,    0,    0,    32,   0,    0,    0};

std::shared_ptr<const Platform::Ntlm::CUserTable> Users() {
    static std::shared_ptr<const Platform::Ntlm::CUserTable> users = [] {
        auto table = std::make_shared<Platform::Ntlm::CUserTable>();
        std::string why;
        Check(table->Parse("Domain:User:Password\n:other:x\n", why));
        return table;
    }();
    return users;
}

CSpnegoNtlm MakeAcceptor() {
    return CSpnegoNtlm(Users(), {u"SERVER", u"DOMAIN", u"server.example", u"example"});
}

}  // namespace

// Input: a mode byte, then the token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> token(data + 1, size - 1);
    CBytes output;
    switch (data[0] % 3) {
        case 0: {
            CNegTokenInit init;
            if (!ParseInitialToken(token, init)) return 0;
            Check(!init.m_MechTypes.empty());
            Check(std::search(token.begin(), token.end(), init.m_MechTypesDer.begin(), init.m_MechTypesDer.end()) !=
                  token.end());
            if (!SelectsNtlm(init)) return 0;
            CSpnegoNtlm acceptor = MakeAcceptor();
            SECURITY_STATUS status = acceptor.Start(init, output);
            Check(status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INVALID_TOKEN);
            CNegTokenResp reply;
            Check(status != SEC_I_CONTINUE_NEEDED || ParseNegTokenResp(output, reply));
            return 0;
        }
        case 1: {
            CNegTokenResp resp;
            if (!ParseNegTokenResp(token, resp)) return 0;
            CBytes again;
            Check(EncodeNegTokenResp(resp, again));
            Check(std::equal(again.begin(), again.end(), token.begin(), token.end()));
            return 0;
        }
        default: {
            CNegTokenInit init;
            Check(ParseInitialToken(kInit, init) && SelectsNtlm(init));
            CSpnegoNtlm acceptor = MakeAcceptor();
            acceptor.Acceptor().FixChallenge(kChallenge, kTime);
            Check(acceptor.Start(init, output) == SEC_I_CONTINUE_NEEDED);
            SECURITY_STATUS status = acceptor.Accept(token, output);
            Check(status == SEC_E_OK || status == SEC_E_LOGON_DENIED || status == SEC_E_INVALID_TOKEN ||
                  status == SEC_I_CONTINUE_NEEDED);
            Check((status == SEC_E_OK) == acceptor.Complete());
            if (status == SEC_E_OK) Check(!acceptor.UserName().empty() && !output.empty());
            // Whatever happened, the challenge is spent: the same token never passes twice.
            if (status != SEC_I_CONTINUE_NEEDED) Check(acceptor.Accept(token, output) != SEC_E_OK);
            return 0;
        }
    }
}
