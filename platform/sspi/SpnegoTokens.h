// SPNEGO's tokens (RFC 4178) as far as an acceptor needs them: the client's
// initial token with its NegTokenInit, the client's later NegTokenResp, and our
// own NegTokenResp. Only the distinguished encoding (DER) is read, so that the
// mechanism list a mechListMIC covers is exactly the one that was parsed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sspi/NtlmCrypto.h"

namespace Platform::Spnego {

// Mechanisms, in dotted form.
inline constexpr char kSpnegoMech[] = "1.3.6.1.5.5.2";
inline constexpr char kKerberosMech[] = "1.2.840.113554.1.2.2";
// The Kerberos OID with its wrong second arc, which Windows lists first.
inline constexpr char kMsKerberosMech[] = "1.2.840.48018.1.2.2";
inline constexpr char kNtlmMech[] = "1.3.6.1.4.1.311.2.2.10";

enum class ENegState { AcceptCompleted = 0, AcceptIncomplete = 1, Reject = 2, RequestMic = 3 };

struct CNegTokenInit {
    // In the client's order of preference; never empty.
    std::vector<std::string> m_MechTypes;
    // The MechTypeList SEQUENCE as the client encoded it: what a mechListMIC signs.
    Ntlm::CBytes m_MechTypesDer;
    std::optional<Ntlm::CBytes> m_MechToken;
    std::optional<Ntlm::CBytes> m_MechListMic;
};

struct CNegTokenResp {
    std::optional<ENegState> m_NegState;
    std::optional<std::string> m_SupportedMech;
    std::optional<Ntlm::CBytes> m_ResponseToken;
    std::optional<Ntlm::CBytes> m_MechListMic;
};

// An initial context token (RFC 2743 3.1) for SPNEGO that carries a
// NegTokenInit. False for anything else: another mechanism or choice, bytes
// after the token, an encoding other than DER, an empty mechanism list.
bool ParseInitialToken(std::span<const std::uint8_t> token, CNegTokenInit& out);
// A NegotiationToken that is a NegTokenResp; false as above.
bool ParseNegTokenResp(std::span<const std::uint8_t> token, CNegTokenResp& out);
// That NegotiationToken in DER; false only when the library fails.
bool EncodeNegTokenResp(const CNegTokenResp& token, Ntlm::CBytes& out);

}  // namespace Platform::Spnego
