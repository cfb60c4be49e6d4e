/*
 * Runs the server's side of an NTLM logon wrapped in SPNEGO tokens. Start takes the client's first
 * token and keeps its mechanism list; Accept then unwraps each later token, feeds the NTLM message
 * inside to the acceptor and wraps the reply. Once the acceptor is satisfied, Finish settles the
 * mechListMIC, and only then does the state become Complete. Any failure on the way moves the
 * state to Failed, after which Accept refuses further tokens.
 */
#include "platform/sspi/SpnegoNtlm.h"

#include <algorithm>

#include "platform/sspi/NtlmSigning.h"

namespace Platform::Spnego {
namespace {

// The mechListMIC of one direction: the NTLM signature, with sequence number
// 0, of the MechTypeList the client sent.
bool MechListMic(const Ntlm::CAcceptor& ntlm, Ntlm::EDirection direction, std::span<const std::uint8_t> mechTypes,
                 Ntlm::CSignature& out) {
    std::uint32_t flags = ntlm.NegotiatedFlags();
    Ntlm::CKey signing{};
    Ntlm::CKey sealing{};
    // Results are gathered in made instead of returned at once, so that the wipes below run on
    // failure too.
    bool made = Ntlm::SigningKey(ntlm.ExportedSessionKey(), direction, signing) &&
                Ntlm::SealingKey(ntlm.ExportedSessionKey(), flags, direction, sealing);
    if (made) {
        // The stream is new for each call and serves one signature, so the two directions never
        // share cipher state.
        Ntlm::CRc4 stream(sealing);
        made = Ntlm::Sign(signing, (flags & Ntlm::kNegotiateKeyExchange) != 0 ? &stream : nullptr, 0, mechTypes, out);
    }
    Ntlm::Wipe(signing.data(), signing.size());
    Ntlm::Wipe(sealing.data(), sealing.size());
    return made;
}

}  // namespace

bool SelectsNtlm(const CNegTokenInit& init) {
    // front() needs a list that is not empty; ParseInitialToken ensures this by refusing a list
    // without entries.
    const std::string& first = init.m_MechTypes.front();
    // With Kerberos first and NTLM second, a token sent along gives false, while the same list
    // without a token gives true. With NTLM first, the result is true either way.
    if ((first == kKerberosMech || first == kMsKerberosMech) && init.m_MechToken) return false;
    return std::find(init.m_MechTypes.begin(), init.m_MechTypes.end(), kNtlmMech) != init.m_MechTypes.end();
}

CSpnegoNtlm::CSpnegoNtlm(std::shared_ptr<const Ntlm::CUserTable> users, Ntlm::CServerNames names)
    : m_Acceptor(std::move(users), std::move(names)) {}

std::u16string CSpnegoNtlm::UserName() const {
    return Complete() ? m_Acceptor.UserName() : std::u16string{};
}

std::string CSpnegoNtlm::Outcome() const {
    const std::string& ntlm = m_Acceptor.Outcome();
    // The newline is added only between two texts, so a single outcome stands without a stray line
    // break.
    if (m_MicOutcome.empty()) return ntlm;
    return ntlm.empty() ? m_MicOutcome : ntlm + "\n" + m_MicOutcome;
}

SECURITY_STATUS CSpnegoNtlm::Fail(SECURITY_STATUS status) {
    m_State = EState::Failed;
    return status;
}

SECURITY_STATUS CSpnegoNtlm::FailMic(SECURITY_STATUS status, const char* why) {
    m_MicOutcome = why;
    return Fail(status);
}

SECURITY_STATUS CSpnegoNtlm::Start(const CNegTokenInit& init, Ntlm::CBytes& output) {
    output.clear();
    // Kept for Finish, which runs in a later call and computes both MICs over these exact bytes.
    m_MechTypesDer = init.m_MechTypesDer;
    // Where the client's first choice was not taken, only the MICs show that
    // nobody struck its preferred mechanisms from the list (RFC 4178 5).
    m_MicRequired = init.m_MechTypes.front() != kNtlmMech;
    CNegTokenResp reply;
    reply.m_NegState = ENegState::AcceptIncomplete;
    reply.m_SupportedMech = kNtlmMech;
    // The optimistic token belongs to the client's first choice.
    if (!m_MicRequired && init.m_MechToken) {
        Ntlm::CBytes challenge;
        SECURITY_STATUS status = m_Acceptor.Accept(*init.m_MechToken, challenge);
        if (status != SEC_I_CONTINUE_NEEDED) return Fail(status);
        reply.m_ResponseToken = std::move(challenge);
    }
    if (!EncodeNegTokenResp(reply, output)) return Fail(SEC_E_INTERNAL_ERROR);
    return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS CSpnegoNtlm::Accept(std::span<const std::uint8_t> input, Ntlm::CBytes& output) {
    output.clear();
    // Cleared before the state is tested, so a token that comes after the end does not repeat the
    // MIC outcome of an earlier step.
    m_MicOutcome.clear();
    // Returns without Fail, so a late token leaves a completed exchange Complete and its user name
    // readable.
    if (m_State != EState::Negotiating) return SEC_E_INVALID_TOKEN;
    CNegTokenResp token;
    if (!ParseNegTokenResp(input, token) || !token.m_ResponseToken) return Fail(SEC_E_INVALID_TOKEN);
    Ntlm::CBytes ntlmReply;
    SECURITY_STATUS status = m_Acceptor.Accept(*token.m_ResponseToken, ntlmReply);
    // This is the path where Start had no NEGOTIATE to pass on: the client sends it now, and its
    // CHALLENGE goes back. The mechanism is not named again, since Start's reply already did so.
    if (status == SEC_I_CONTINUE_NEEDED) {
        CNegTokenResp reply;
        reply.m_NegState = ENegState::AcceptIncomplete;
        reply.m_ResponseToken = std::move(ntlmReply);
        if (!EncodeNegTokenResp(reply, output)) return Fail(SEC_E_INTERNAL_ERROR);
        return status;
    }
    if (status != SEC_E_OK) return Fail(status);
    // The MICs are derived from the acceptor's session key and negotiated flags, so this step must
    // wait until the acceptor has returned SEC_E_OK.
    return Finish(token.m_MechListMic, output);
}

SECURITY_STATUS CSpnegoNtlm::Finish(const std::optional<Ntlm::CBytes>& clientMic, Ntlm::CBytes& output) {
    CNegTokenResp reply;
    reply.m_NegState = ENegState::AcceptCompleted;
    // A missing MIC passes only when NTLM headed the client's list. A MIC that was sent is checked
    // in both cases, even where none was required.
    if (!clientMic) {
        if (m_MicRequired)
            return FailMic(SEC_E_LOGON_DENIED, "refused: mechListMIC missing (NTLM was not the client's first choice)");
        m_MicOutcome = "mechListMIC: not sent, none needed";
    } else {
        // Only the extended session security form of the signature is known
        // here; NTLMv2 clients always negotiate it.
        if ((m_Acceptor.NegotiatedFlags() & Ntlm::kNegotiateExtendedSessionSecurity) == 0)
            return FailMic(SEC_E_LOGON_DENIED, "refused: mechListMIC without extended session security");
        Ntlm::CSignature expected{};
        Ntlm::CSignature ours{};
        // The two MICs cover the same list but use different keys, so the client's own MIC cannot
        // serve as our answer. Ours goes into the reply only after the client's has matched.
        if (!MechListMic(m_Acceptor, Ntlm::EDirection::ClientToServer, m_MechTypesDer, expected) ||
            !MechListMic(m_Acceptor, Ntlm::EDirection::ServerToClient, m_MechTypesDer, ours))
            return Fail(SEC_E_INTERNAL_ERROR);
        if (!Ntlm::SecretsEqual(expected, *clientMic))
            return FailMic(SEC_E_LOGON_DENIED, "refused: mechListMIC mismatch (the mechanism list was altered)");
        reply.m_MechListMic = Ntlm::CBytes(ours.begin(), ours.end());
        m_MicOutcome = "mechListMIC: present and checked, ours sent back";
    }
    if (!EncodeNegTokenResp(reply, output)) return Fail(SEC_E_INTERNAL_ERROR);
    // Set last, so that a reply that cannot be encoded ends in Failed and UserName stays empty.
    m_State = EState::Complete;
    return SEC_E_OK;
}

}  // namespace Platform::Spnego
