// Which decoder reads a token, SPNEGO's own part of it, and the outcome the
// calling thread's last handshake step left.
#include <cstring>
#include <string>

#include "platform/SspiExplain.h"
#include "platform/sspi/ExplainText.h"
#include "platform/sspi/KerberosExplain.h"
#include "platform/sspi/NtlmExplain.h"
#include "platform/sspi/SpnegoTokens.h"
#include "platform/sspi/SspiObjects.h"

namespace Platform::Sspi {
namespace {

using Explain::CLines;

// Kept per thread, so a query must come from the thread that ran the handshake step.
thread_local std::string t_Outcome;

// The OID stays in the text even for known mechanisms, so the reader can tell Kerberos's two OIDs
// apart.
std::string MechName(const std::string& oid) {
    if (oid == Spnego::kKerberosMech) return "Kerberos 5 (" + oid + ")";
    if (oid == Spnego::kMsKerberosMech) return "Kerberos 5, Microsoft's OID (" + oid + ")";
    if (oid == Spnego::kNtlmMech) return "NTLMSSP (" + oid + ")";
    if (oid == Spnego::kSpnegoMech) return "SPNEGO (" + oid + ")";
    if (oid == "1.3.6.1.4.1.311.2.2.30") return "NegoEx (" + oid + ")";
    return "unknown mechanism (" + oid + ")";
}

const char* NegStateName(Spnego::ENegState state) {
    switch (state) {
        case Spnego::ENegState::AcceptCompleted:
            return "accept-completed";
        case Spnego::ENegState::AcceptIncomplete:
            return "accept-incomplete";
        case Spnego::ENegState::Reject:
            return "reject";
        case Spnego::ENegState::RequestMic:
            return "request-mic";
    }
    return "unknown";
}

// Declared ahead because the decoding is recursive: a SPNEGO token carries another token, which
// goes through the same choice of decoder.
void ExplainAny(std::span<const std::uint8_t> token, CLines& lines, int depth);

void ExplainInner(const char* label, const Ntlm::CBytes& token, CLines& lines) {
    lines.Add(std::string(label) + ": " + std::to_string(token.size()) + " bytes");
    ExplainAny(token, lines, lines.Depth() + 1);
}

// Lines are added here only after a parse has succeeded. When neither form parses, the result is
// false and `lines` is as it was, so ExplainAny can go on to the Kerberos decoder.
bool ExplainSpnego(std::span<const std::uint8_t> token, CLines& lines) {
    Spnego::CNegTokenInit init;
    if (Spnego::ParseInitialToken(token, init)) {
        lines.Add("SPNEGO NegTokenInit");
        for (std::size_t i = 0; i < init.m_MechTypes.size(); ++i) {
            lines.Add("offered mechanism " + std::to_string(i + 1) + ": " + MechName(init.m_MechTypes[i]));
        }
        lines.Add(std::string("mechListMIC: ") + (init.m_MechListMic ? "present" : "none"));
        // An initial token may merely offer mechanisms, without a token for the first of them.
        if (init.m_MechToken) {
            ExplainInner("mechToken (for the first offered mechanism)", *init.m_MechToken, lines);
        } else {
            lines.Add("mechToken: none");
        }
        return true;
    }
    Spnego::CNegTokenResp resp;
    if (Spnego::ParseNegTokenResp(token, resp)) {
        lines.Add("SPNEGO NegTokenResp");
        // The fields of a response are optional. A missing state is shown as absent, while a
        // missing mechanism or response token gets no line.
        lines.Add(std::string("negState: ") + (resp.m_NegState ? NegStateName(*resp.m_NegState) : "(absent)"));
        if (resp.m_SupportedMech) lines.Add("chosen mechanism: " + MechName(*resp.m_SupportedMech));
        lines.Add(std::string("mechListMIC: ") + (resp.m_MechListMic ? "present" : "none"));
        if (resp.m_ResponseToken) ExplainInner("responseToken", *resp.m_ResponseToken, lines);
        return true;
    }
    return false;
}

// `depth` is the indentation to use for this token, not an addition to the current one. The
// caller's depth is put back at the end, so the lines after a nested token line up with those
// before it.
void ExplainAny(std::span<const std::uint8_t> token, CLines& lines, int depth) {
    int outer = lines.Depth();
    lines.Indent(depth);
    // The size is tested first so that memcmp stays within a short token. The eighth byte of the
    // signature is the NUL.
    if (token.size() >= 8 && std::memcmp(token.data(), "NTLMSSP\0", 8) == 0) {
        Ntlm::ExplainMessage(token, lines);
    } else if (!ExplainSpnego(token, lines) && !Kerberos::ExplainToken(token, lines)) {
        // Nothing could read the token. The first byte 0x60 is the ASN.1 tag that opens a GSSAPI
        // initial token, which at least narrows down what was sent.
        if (!token.empty() && token[0] == 0x60) {
            lines.Add("a GSSAPI token that is neither SPNEGO in DER nor Kerberos (" + std::to_string(token.size()) +
                      " bytes)");
        } else {
            lines.Add("not an NTLM, SPNEGO or Kerberos token (" + std::to_string(token.size()) + " bytes)");
        }
    }
    lines.Indent(outer);
}

// `size` has two meanings on return: with too small or no buffer it is the room needed, terminator
// included; on success it is the length without it. For "abc" a null buffer gives FALSE and 4, and
// a second call with room for 4 gives TRUE and 3.
BOOL CopyOut(const std::string& text, LPSTR buffer, PULONG size) {
    if (size == nullptr) return FALSE;
    if (buffer == nullptr || *size < text.size() + 1) {
        *size = static_cast<ULONG>(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<ULONG>(text.size());
    return TRUE;
}

}  // namespace

void SetThreadOutcome(const std::string& outcome) {
    // Cleared before the new text is built, so an exception on the way leaves no outcome instead
    // of the previous step's.
    t_Outcome.clear();
    // One line per line of the outcome, each shown printable: parts of it
    // (a domain, a principal) came from the client.
    CLines lines;
    std::string_view rest = outcome;
    // A newline at the end adds no empty line: "a\n" gives one line, while "a\n\nb" gives three,
    // the middle one empty.
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        lines.Add(Explain::Printable(rest.substr(0, end)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    t_Outcome = lines.Text();
}

}  // namespace Platform::Sspi

extern "C" BOOL ExplainSecurityTokenA(const BYTE* pbToken, ULONG cbToken, LPSTR pszText, PULONG pcchText) {
    // A null pointer with a count of zero passes as an empty token.
    if (pbToken == nullptr && cbToken != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Platform::Explain::CLines lines;
    Platform::Sspi::ExplainAny(std::span<const std::uint8_t>(pbToken, cbToken), lines, 0);
    return Platform::Sspi::CopyOut(lines.Text(), pszText, pcchText);
}

extern "C" BOOL QueryAcceptOutcomeA(LPSTR pszText, PULONG pcchText) {
    // Reading leaves the outcome in place, so a caller can ask for the size first and then fetch
    // the text.
    return Platform::Sspi::CopyOut(Platform::Sspi::t_Outcome, pszText, pcchText);
}
