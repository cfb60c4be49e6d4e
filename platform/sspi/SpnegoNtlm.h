// NTLM negotiated through SPNEGO, accepted by our own NTLM acceptor: the
// NegTokenInit that selected NTLM, the NegTokenResp legs after it, and the
// mechListMIC exchange that protects the client's list of mechanisms.
#pragma once

#include <span>

#include "platform/Sspi.h"
#include "platform/sspi/NtlmAcceptor.h"
#include "platform/sspi/SpnegoTokens.h"

namespace Platform::Spnego {

// Whether this server takes the client's NegTokenInit with NTLM: when NTLMSSP
// is offered, unless the client prefers Kerberos and has sent a token for it.
bool SelectsNtlm(const CNegTokenInit& init);

class CSpnegoNtlm {
  public:
    CSpnegoNtlm(std::shared_ptr<const Ntlm::CUserTable> users, Ntlm::CServerNames names);

    // The NegTokenInit (one SelectsNtlm takes). With the client's optimistic
    // NEGOTIATE, answers its CHALLENGE; without one (NTLM absent as the first
    // choice, or no token) asks for it by naming NTLMSSP alone.
    // SEC_I_CONTINUE_NEEDED, or the acceptor's refusal of the NEGOTIATE.
    SECURITY_STATUS Start(const CNegTokenInit& init, Ntlm::CBytes& output);
    // A NegTokenResp: its responseToken goes to the NTLM acceptor. On the
    // AUTHENTICATE that passes, the client's mechListMIC is checked: a wrong
    // one, or none where NTLM was not the client's first choice, is
    // SEC_E_LOGON_DENIED. SEC_E_OK comes with the final token (accept-
    // completed, and our mechListMIC when the client sent one). Anything
    // malformed, or any token after the end, is SEC_E_INVALID_TOKEN.
    SECURITY_STATUS Accept(std::span<const std::uint8_t> input, Ntlm::CBytes& output);

    bool Complete() const { return m_State == EState::Complete; }
    // The client's user name once Complete(), else empty.
    std::u16string UserName() const;
    // Why the last step ended as it did: the NTLM acceptor's outcome, then what
    // became of the mechListMIC.
    std::string Outcome() const;

    // For published test vectors and reproducible fuzzing.
    Ntlm::CAcceptor& Acceptor() { return m_Acceptor; }

  private:
    enum class EState { Negotiating, Complete, Failed };

    SECURITY_STATUS Finish(const std::optional<Ntlm::CBytes>& clientMic, Ntlm::CBytes& output);
    SECURITY_STATUS Fail(SECURITY_STATUS status);
    SECURITY_STATUS FailMic(SECURITY_STATUS status, const char* why);

    Ntlm::CAcceptor m_Acceptor;
    EState m_State = EState::Negotiating;
    Ntlm::CBytes m_MechTypesDer;
    bool m_MicRequired = false;
    std::string m_MicOutcome;
};

}  // namespace Platform::Spnego
