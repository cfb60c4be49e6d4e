// A Negotiate security context. Kerberos, in SPNEGO or bare, goes to the
// GSSAPI acceptor; NTLM, in SPNEGO or as a bare NTLM token sent under the
// Negotiate scheme, to our own NTLM acceptor. GSSAPI is never let near NTLM:
// its NTLM mechanism (gss-ntlmssp) loses memory at every handshake.
#pragma once

#include <gssapi/gssapi.h>

#include <optional>

#include "platform/sspi/SpnegoNtlm.h"
#include "platform/sspi/SspiObjects.h"

namespace Platform::Sspi {

class CNegotiateContext final : public CContext {
  public:
    explicit CNegotiateContext(std::shared_ptr<const CCredential> credential);
    ~CNegotiateContext() override;

    SECURITY_STATUS Accept(std::span<const std::uint8_t> input, Ntlm::CBytes& output) override;
    bool Complete() const override;
    std::u16string ClientUserName() const override;
    std::string Outcome() const override;
    void SetChannelBindings(std::span<const std::uint8_t> applicationData, bool required) override;

  private:
    SECURITY_STATUS AcceptFirst(std::span<const std::uint8_t> input, Ntlm::CBytes& output);
    SECURITY_STATUS AcceptGss(std::span<const std::uint8_t> input, Ntlm::CBytes& output);

    gss_ctx_id_t m_Gss = GSS_C_NO_CONTEXT;
    bool m_GssComplete = false;
    bool m_GssFailed = false;
    gss_cred_id_t m_GssCredential = GSS_C_NO_CREDENTIAL;
    std::u16string m_GssUser;
    std::string m_Outcome;
    std::optional<Ntlm::CAcceptor> m_Ntlm;
    std::optional<Spnego::CSpnegoNtlm> m_SpnegoNtlm;
    std::optional<Ntlm::CBytes> m_Bindings;
    bool m_RequireBindings = false;
};

// SPNEGO acceptor credentials that negotiate Kerberos alone, or null.
void* AcquireSpnegoCredential();
void ReleaseSpnegoCredential(void* credential);
// Whether GSSAPI offers SPNEGO at all.
bool SpnegoAvailable();
// Says once per process on standard error when no Kerberos key is usable.
void ReportKerberosKeysOnce();
// A GSSAPI principal or NTLM name without its realm or domain.
std::u16string BareUserName(std::u16string_view name);

}  // namespace Platform::Sspi
