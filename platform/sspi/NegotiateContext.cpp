#include "platform/sspi/NegotiateContext.h"

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/sspi/NtlmCrypto.h"
#include "platform/sspi/SspiText.h"

// LeakSanitizer's switch for the calling thread, there in sanitizer builds only.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace Platform::Sspi {
namespace {

// The bytes are the bodies of DER object identifiers, without tag and length, and the counts leave
// out the literal's terminator. HasMechHeader therefore checks the 0x06 tag and the length byte
// itself before it compares these.
gss_OID_desc g_SpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc g_KerberosOid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc g_MsKerberosOid = {9, const_cast<char*>("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02")};

// GSSAPI may hold several messages for one code: each call returns one and moves context on, and
// zero ends the loop. They are joined with "; ". If a call fails, the text gathered so far is
// returned, possibly empty.
std::string StatusText(OM_uint32 code, int type) {
    std::string text;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &message))) break;
        if (!text.empty()) text += "; ";
        text.append(static_cast<const char*>(message.value), message.length);
        gss_release_buffer(&minor, &message);
    } while (context != 0);
    return text;
}

SECURITY_STATUS StatusFromGss(OM_uint32 major) {
    switch (GSS_ROUTINE_ERROR(major)) {
        case GSS_S_DEFECTIVE_TOKEN:
        case GSS_S_BAD_MECH:
        case GSS_S_BAD_SIG:
            return SEC_E_INVALID_TOKEN;
        case GSS_S_NO_CRED:
        case GSS_S_DEFECTIVE_CREDENTIAL:
        case GSS_S_CREDENTIALS_EXPIRED:
            return SEC_E_NO_CREDENTIALS;
        case GSS_S_CONTEXT_EXPIRED:
            return SEC_E_CONTEXT_EXPIRED;
        case GSS_S_NO_CONTEXT:
            return SEC_E_INVALID_HANDLE;
        default:
            break;
    }
    // Replays, wrong keys, unknown principals and the like: the client is not let in.
    return SEC_E_LOGON_DENIED;
}

// gss-ntlmssp 1.2.0 loses 32 bytes of its own whenever credentials are
// acquired from it, and SPNEGO acquires from every mechanism there is, whatever
// it later negotiates. Sanitizer builds are to report this program's leaks, not
// those of a plug-in we cannot change: the leak checker looks away for that one
// call (once per credential handle), while the handshakes, where gss-ntlmssp
// would lose memory every time, are kept from it altogether.
class CLeaksOfThisCallIgnored {
  public:
    CLeaksOfThisCallIgnored() {
        if (__lsan_disable != nullptr) __lsan_disable();
    }
    ~CLeaksOfThisCallIgnored() {
        if (__lsan_enable != nullptr) __lsan_enable();
    }
    CLeaksOfThisCallIgnored(const CLeaksOfThisCallIgnored&) = delete;
    CLeaksOfThisCallIgnored& operator=(const CLeaksOfThisCallIgnored&) = delete;
};

bool IsBareNtlm(std::span<const std::uint8_t> input) {
    return input.size() >= 8 && std::memcmp(input.data(), "NTLMSSP\0", 8) == 0;
}

// An initial context token (RFC 2743 3.1) whose header names this mechanism.
bool HasMechHeader(std::span<const std::uint8_t> input, const gss_OID_desc& mech) {
    if (input.size() < 2 || input[0] != 0x60) return false;
    // Finds the mechanism's tag behind the DER length. The short form takes one byte, so the tag
    // is at 2; with 0x82 two more length bytes follow and it is at 4. For the 6-byte SPNEGO OID
    // the input must then hold 4 + 2 + 6 = 12 bytes, which is tested before a byte there is read.
    // The length value itself is not looked at.
    std::size_t at = 2;
    if ((input[1] & 0x80) != 0) at += input[1] & 0x7F;
    return input.size() >= at + 2 + mech.length && input[at] == 0x06 && input[at + 1] == mech.length &&
           std::memcmp(input.data() + at + 2, mech.elements, mech.length) == 0;
}

// The first tokens GSSAPI may see outside SPNEGO: Kerberos ones, with or
// without the header (a raw AP-REQ). For anything else it would pick the
// mechanism itself, NTLM for a token that looks like one.
bool IsBareKerberos(std::span<const std::uint8_t> input) {
    // 0x6E is the DER tag of an AP-REQ, [APPLICATION 14].
    constexpr std::uint8_t kApReq = 0x6E;
    return (!input.empty() && input[0] == kApReq) || HasMechHeader(input, g_KerberosOid) ||
           HasMechHeader(input, g_MsKerberosOid);
}

// The application data GSSAPI is given on a connection without TLS: random,
// made once, so that no client can have bound its authenticator to it.
const Ntlm::CBytes& NoTlsBindings() {
    static const Ntlm::CBytes bindings = [] {
        Ntlm::CBytes data(32, 0);
        if (!Ntlm::RandomBytes(data)) data.assign({'n', 'o', ' ', 't', 'l', 's'});
        return data;
    }();
    return bindings;
}

}  // namespace

// The caller owns the result and gives it back through ReleaseSpnegoCredential. No name is passed,
// so the credential is not tied to one service principal. Null means that either the acquisition
// or the limit to Kerberos failed; a credential without that limit is released, never returned.
void* AcquireSpnegoCredential() {
    OM_uint32 minor = 0;
    gss_OID_set_desc spnego = {1, &g_SpnegoOid};
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = 0;
    {
        // The inner block ends the guard right after the acquisition, so leaks of the calls below
        // are still reported.
        CLeaksOfThisCallIgnored ignored;
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &spnego, GSS_C_ACCEPT, &credential, nullptr,
                                 nullptr);
    }
    if (GSS_ERROR(major)) return nullptr;
    // SPNEGO acquires for every mechanism there is; it may negotiate Kerberos
    // alone, so that it never hands a handshake to gss-ntlmssp.
    gss_OID_desc kerberos[] = {g_KerberosOid, g_MsKerberosOid};
    gss_OID_set_desc negotiable = {2, kerberos};
    if (GSS_ERROR(gss_set_neg_mechs(&minor, credential, &negotiable))) {
        gss_release_cred(&minor, &credential);
        return nullptr;
    }
    return credential;
}

void ReleaseSpnegoCredential(void* credential) {
    if (credential == nullptr) return;
    OM_uint32 minor = 0;
    // gss_release_cred clears the handle it is given, here a local copy; the caller's pointer
    // keeps its old value and must not be used again.
    auto handle = static_cast<gss_cred_id_t>(credential);
    gss_release_cred(&minor, &handle);
}

CCredential::~CCredential() {
    ReleaseSpnegoCredential(m_SpnegoCredential);
}

bool SpnegoAvailable() {
    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs))) return false;
    int present = 0;
    gss_test_oid_set_member(&minor, &g_SpnegoOid, mechs, &present);
    gss_release_oid_set(&minor, &mechs);
    return present != 0;
}

void ReportKerberosKeysOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        OM_uint32 minor = 0;
        gss_OID_set_desc kerberos = {1, &g_KerberosOid};
        gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
        OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &kerberos, GSS_C_ACCEPT,
                                           &credential, nullptr, nullptr);
        if (!GSS_ERROR(major)) {
            gss_release_cred(&minor, &credential);
            return;
        }
        const char* keytab = std::getenv("KRB5_KTNAME");
        // No keytab named and none at the default place: Kerberos was never
        // set up for this server, which is no news worth a line at every start.
        if (keytab == nullptr && minor == static_cast<OM_uint32>(KRB5_KT_NOTFOUND)) return;
        std::string why = StatusText(minor, GSS_C_MECH_CODE);
        if (why.empty()) why = StatusText(major, GSS_C_GSS_CODE);
        std::fprintf(stderr,
                     "Negotiate: no usable Kerberos key in %s%s (%s); Kerberos logins will fail, "
                     "NTLM through SPNEGO may still work\n",
                     keytab != nullptr ? "KRB5_KTNAME=" : "the default keytab", keytab != nullptr ? keytab : "",
                     why.c_str());
        std::fflush(stderr);
    });
}

std::u16string BareUserName(std::u16string_view name) {
    std::size_t slash = name.rfind(u'\\');
    if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
    std::size_t at = name.rfind(u'@');
    if (at != std::u16string_view::npos && at != 0) name = name.substr(0, at);
    return std::u16string(name);
}

CNegotiateContext::CNegotiateContext(std::shared_ptr<const CCredential> credential) {
    m_Credential = std::move(credential);
}

CNegotiateContext::~CNegotiateContext() {
    // Only the context is deleted. m_GssCredential is borrowed from m_Credential, whose shared
    // pointer is still held here and frees it with the last owner.
    if (m_Gss != GSS_C_NO_CONTEXT) {
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &m_Gss, GSS_C_NO_BUFFER);
    }
}

bool CNegotiateContext::Complete() const {
    // At most one of the two NTLM routes is ever set, since AcceptFirst, which creates them, is
    // not reached again once a route has state.
    if (m_Ntlm) return m_Ntlm->Complete();
    if (m_SpnegoNtlm) return m_SpnegoNtlm->Complete();
    return m_GssComplete;
}

std::u16string CNegotiateContext::ClientUserName() const {
    if (m_Ntlm) return m_Ntlm->UserName();
    if (m_SpnegoNtlm) return m_SpnegoNtlm->UserName();
    return m_GssComplete ? m_GssUser : std::u16string{};
}

std::string CNegotiateContext::Outcome() const {
    if (m_Ntlm) return m_Ntlm->Outcome();
    if (m_SpnegoNtlm) return m_SpnegoNtlm->Outcome();
    return m_Outcome;
}

SECURITY_STATUS CNegotiateContext::Accept(std::span<const std::uint8_t> input, Ntlm::CBytes& output) {
    output.clear();
    m_Outcome.clear();
    if (m_Ntlm) return m_Ntlm->Accept(input, output);
    if (m_SpnegoNtlm) return m_SpnegoNtlm->Accept(input, output);
    // GSSAPI may leave no context after a failure, so m_Gss alone cannot tell that this route was
    // taken; the two flags keep a later token from being treated as a first one. A first token
    // refused before a route was set up leaves all of this untouched, and the next one is examined
    // afresh.
    if (m_Gss != GSS_C_NO_CONTEXT || m_GssComplete || m_GssFailed) return AcceptGss(input, output);
    return AcceptFirst(input, output);
}

SECURITY_STATUS CNegotiateContext::AcceptFirst(std::span<const std::uint8_t> input, Ntlm::CBytes& output) {
    if (IsBareNtlm(input)) {
        if (!m_Credential->m_NtlmUsers) {
            m_Outcome = "refused: a bare NTLM token, and no NTLM users are configured";
            return SEC_E_NO_CREDENTIALS;
        }
        m_Ntlm.emplace(m_Credential->m_NtlmUsers, m_Credential->m_Names);
        if (m_Bindings) m_Ntlm->SetChannelBindings(*m_Bindings, m_RequireBindings);
        return m_Ntlm->Accept(input, output);
    }
    if (HasMechHeader(input, g_SpnegoOid)) {
        Spnego::CNegTokenInit init;
        if (Spnego::ParseInitialToken(input, init) && Spnego::SelectsNtlm(init)) {
            if (!m_Credential->m_NtlmUsers) {
                m_Outcome = "refused: SPNEGO chose NTLM, and no NTLM users are configured";
                return SEC_E_NO_CREDENTIALS;
            }
            m_SpnegoNtlm.emplace(m_Credential->m_NtlmUsers, m_Credential->m_Names);
            if (m_Bindings) m_SpnegoNtlm->Acceptor().SetChannelBindings(*m_Bindings, m_RequireBindings);
            return m_SpnegoNtlm->Start(init, output);
        }
        // Kerberos, or whatever GSSAPI makes of a token we cannot read. Without
        // our credential it would acquire its own, for every mechanism.
        if (m_Credential->m_SpnegoCredential == nullptr) {
            m_Outcome = "refused: no Kerberos acceptor credentials (no usable key in the keytab)";
            return SEC_E_NO_CREDENTIALS;
        }
        m_GssCredential = static_cast<gss_cred_id_t>(m_Credential->m_SpnegoCredential);
        return AcceptGss(input, output);
    }
    // A bare Kerberos token goes to its mechanism, with that mechanism's
    // default credentials.
    if (IsBareKerberos(input)) return AcceptGss(input, output);
    m_Outcome = "refused: neither SPNEGO, Kerberos nor NTLM";
    return SEC_E_INVALID_TOKEN;
}

void CNegotiateContext::SetChannelBindings(std::span<const std::uint8_t> applicationData, bool required) {
    m_Bindings.emplace(applicationData.begin(), applicationData.end());
    m_RequireBindings = required;
    if (m_Ntlm) m_Ntlm->SetChannelBindings(applicationData, required);
    if (m_SpnegoNtlm) m_SpnegoNtlm->Acceptor().SetChannelBindings(applicationData, required);
}

SECURITY_STATUS CNegotiateContext::AcceptGss(std::span<const std::uint8_t> input, Ntlm::CBytes& output) {
    if (m_GssComplete || m_GssFailed) {
        m_Outcome = "refused: the GSSAPI handshake has already ended";
        return SEC_E_INVALID_TOKEN;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc token = {input.size(), const_cast<std::uint8_t*>(input.data())};
    gss_buffer_desc reply = GSS_C_EMPTY_BUFFER;
    gss_name_t client = GSS_C_NO_NAME;
    // No addresses: only the application data binds, as clients send it.
    // GSSAPI admits an authenticator without a binding whatever it is given,
    // and one with a binding only when it matches: on a connection without TLS
    // it is given a binding no client can have made, so that a binding made
    // for a TLS connection is refused there.
    const bool withoutTls = m_Bindings && m_Bindings->empty();
    gss_channel_bindings_struct bindings{};
    if (m_Bindings) {
        const Ntlm::CBytes& data = withoutTls ? NoTlsBindings() : *m_Bindings;
        bindings.application_data.length = data.size();
        bindings.application_data.value = const_cast<std::uint8_t*>(data.data());
    }
    OM_uint32 flags = 0;
    OM_uint32 major = gss_accept_sec_context(&minor, &m_Gss, m_GssCredential, &token,
                                             m_Bindings ? &bindings : GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr,
                                             &reply, &flags, nullptr, nullptr);
    const OM_uint32 acceptMinor = minor;
    if (reply.length != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(reply.value);
        output.assign(bytes, bytes + reply.length);
    }
    gss_release_buffer(&minor, &reply);
    SECURITY_STATUS status = SEC_E_OK;
    // GSSAPI sets the flag only when the client's binding matched the one it
    // was given; a client that sent none is admitted without it.
    const bool bound = (flags & GSS_C_CHANNEL_BOUND_FLAG) != 0;
    const bool tls = m_Bindings && !withoutTls;
    if (GSS_ERROR(major) && GSS_ROUTINE_ERROR(major) == GSS_S_BAD_BINDINGS) {
        m_GssFailed = true;
        status = SEC_E_BAD_BINDINGS;
        m_Outcome = withoutTls ? "refused: channel binding on a connection without TLS (the client's binding is of "
                                 "a TLS connection)"
                               : "refused: channel binding mismatch (the client's binding is of another TLS "
                                 "connection)";
    } else if (GSS_ERROR(major)) {
        m_GssFailed = true;
        status = StatusFromGss(major);
        m_Outcome = "refused by GSSAPI: major: " + StatusText(major, GSS_C_GSS_CODE) +
                    "\nminor: " + StatusText(acceptMinor, GSS_C_MECH_CODE);
    } else if ((major & GSS_S_CONTINUE_NEEDED) == 0 && tls && !bound && m_RequireBindings) {
        m_GssFailed = true;
        status = SEC_E_BAD_BINDINGS;
        m_Outcome = "refused: no channel binding sent, and this server requires one";
    } else if ((major & GSS_S_CONTINUE_NEEDED) != 0) {
        status = SEC_I_CONTINUE_NEEDED;
        m_Outcome = "GSSAPI continues: another token is expected";
    } else {
        m_Outcome = "accepted by GSSAPI";
        gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
        if (client != GSS_C_NO_NAME && !GSS_ERROR(gss_display_name(&minor, client, &name, nullptr))) {
            std::string_view text(static_cast<const char*>(name.value), name.length);
            // Some mechanisms count the terminator in the length.
            while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
            m_GssUser = BareUserName(SspiText::FromUtf8(text));
            m_Outcome = "accepted by GSSAPI: client principal " + std::string(text);
            gss_release_buffer(&minor, &name);
        }
        if (tls) m_Outcome += bound ? " (channel binding matched)" : " (no channel binding sent, admitted)";
        m_GssComplete = true;
    }
    if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
    if (status < 0) output.clear();
    return status;
}

}  // namespace Platform::Sspi
