// The server side of the NTLM authentication protocol (MS-NLMP), connection-
// oriented: NEGOTIATE in, CHALLENGE out, AUTHENTICATE in. Only NTLMv2 responses
// are accepted; NTLMv1, LM-only and anonymous logons are refused. The MIC is
// checked whenever the client's MsvAvFlags announce one.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/Sspi.h"
#include "platform/sspi/NtlmCrypto.h"
#include "platform/sspi/NtlmUsers.h"

namespace Platform::Ntlm {

// Negotiate flags (MS-NLMP 2.2.2.5).
constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kNegotiateOem = 0x00000002;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNegotiateSign = 0x00000010;
constexpr std::uint32_t kNegotiateSeal = 0x00000020;
constexpr std::uint32_t kNegotiateLmKey = 0x00000080;
constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
constexpr std::uint32_t kNegotiateAnonymous = 0x00000800;
constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
constexpr std::uint32_t kTargetTypeDomain = 0x00010000;
constexpr std::uint32_t kTargetTypeServer = 0x00020000;
constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kNegotiateIdentify = 0x00100000;
constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
constexpr std::uint32_t kNegotiateVersion = 0x02000000;
constexpr std::uint32_t kNegotiate128 = 0x20000000;
constexpr std::uint32_t kNegotiateKeyExchange = 0x40000000;
constexpr std::uint32_t kNegotiate56 = 0x80000000;

// AV pair ids (MS-NLMP 2.2.2.1).
constexpr std::uint16_t kAvEol = 0;
constexpr std::uint16_t kAvNbComputerName = 1;
constexpr std::uint16_t kAvNbDomainName = 2;
constexpr std::uint16_t kAvDnsComputerName = 3;
constexpr std::uint16_t kAvDnsDomainName = 4;
constexpr std::uint16_t kAvFlags = 6;
constexpr std::uint16_t kAvTimestamp = 7;
constexpr std::uint16_t kAvChannelBindings = 10;
constexpr std::uint32_t kAvFlagMicPresent = 0x00000002;

// Where the MIC sits in an AUTHENTICATE message that carries one.
constexpr std::size_t kMicOffset = 72;
constexpr std::size_t kMicSize = 16;

// What the server calls itself in CHALLENGE messages.
struct CServerNames {
    std::u16string m_NbComputer;
    std::u16string m_NbDomain;
    std::u16string m_DnsComputer;
    std::u16string m_DnsDomain;

    // From the host name: the first label, upper case, at most 15 characters, as
    // the NetBIOS names of a stand-alone server; the whole name as its DNS names.
    static CServerNames FromHostName();
};

class CAcceptor {
  public:
    CAcceptor(std::shared_ptr<const CUserTable> users, CServerNames names);
    CAcceptor(const CAcceptor&) = delete;
    CAcceptor& operator=(const CAcceptor&) = delete;
    ~CAcceptor();

    // One token in, at most one out. SEC_I_CONTINUE_NEEDED with a CHALLENGE for a
    // NEGOTIATE (in any state: it starts the handshake afresh); SEC_E_OK for a
    // valid AUTHENTICATE after our CHALLENGE; SEC_E_LOGON_DENIED for a refused
    // one; SEC_E_INVALID_TOKEN for anything malformed or out of turn. An
    // AUTHENTICATE is looked at once: whatever its outcome, the challenge it
    // answered is spent.
    SECURITY_STATUS Accept(std::span<const std::uint8_t> input, CBytes& output);

    bool Complete() const { return m_State == EState::Complete; }
    // Why the last Accept ended as it did, in words: the user let in, or the
    // reason for a refusal (unknown user, wrong password, NTLMv1 refused, MIC
    // mismatch, challenge already answered, malformed message). Never a secret.
    const std::string& Outcome() const { return m_Outcome; }
    const std::u16string& UserName() const { return m_UserName; }
    const std::u16string& DomainName() const { return m_DomainName; }
    // What the session's integrity service is keyed with once Complete(): the
    // exported session key and the flags of the client's AUTHENTICATE.
    const CKey& ExportedSessionKey() const { return m_ExportedKey; }
    std::uint32_t NegotiatedFlags() const { return m_Flags; }

    // The application data of the connection's channel bindings (for https,
    // "tls-server-end-point:" and the hash of the server's certificate). With
    // them an AUTHENTICATE whose MsvAvChannelBindings is another hash is
    // refused (SEC_E_BAD_BINDINGS); one that carries none, or zeros, is still
    // admitted, unless `required`. Empty application data says the connection
    // has no TLS: then any binding that is not zeros is refused, since it was
    // made for a TLS connection. Never given, the client's value is not looked
    // at. The outcome says which it was.
    void SetChannelBindings(std::span<const std::uint8_t> applicationData, bool required = false) {
        m_Bindings.assign(applicationData.begin(), applicationData.end());
        m_HasBindings = true;
        m_RequireBindings = required;
    }

    // Replaces the random server challenge and the clock of the next CHALLENGE,
    // so that published test vectors can be replayed.
    void FixChallenge(const std::array<std::uint8_t, 8>& challenge, std::uint64_t fileTime);

  private:
    enum class EState { Initial, ChallengeSent, Complete, Failed };

    SECURITY_STATUS OnNegotiate(std::span<const std::uint8_t> input, CBytes& output);
    SECURITY_STATUS OnAuthenticate(std::span<const std::uint8_t> input);
    SECURITY_STATUS VerifyAuthenticate(std::span<const std::uint8_t> input);
    SECURITY_STATUS Note(SECURITY_STATUS status, std::string outcome);

    std::shared_ptr<const CUserTable> m_Users;
    CServerNames m_Names;
    CBytes m_Bindings;
    bool m_HasBindings = false;
    bool m_RequireBindings = false;
    EState m_State = EState::Initial;
    CBytes m_NegotiateMessage;
    CBytes m_ChallengeMessage;
    std::array<std::uint8_t, 8> m_ServerChallenge{};
    std::optional<std::array<std::uint8_t, 8>> m_FixedChallenge;
    std::optional<std::uint64_t> m_FixedTime;
    std::u16string m_UserName;
    std::u16string m_DomainName;
    CKey m_ExportedKey{};
    std::uint32_t m_Flags = 0;
    std::string m_Outcome;
};

// The current time as a FILETIME value: 100-ns intervals since 1601-01-01 UTC.
std::uint64_t FileTimeNow();

}  // namespace Platform::Ntlm
