// An NTLM security context: the acceptor of one handshake.
#pragma once

#include "platform/sspi/SspiObjects.h"

namespace Platform::Sspi {

// Adapts an Ntlm::CAcceptor to the CContext interface: the inline overrides hand their calls
// straight to m_Acceptor, which holds the handshake's state. Nothing here takes the inherited
// m_Lock, so callers hold it around a step or a query.
class CNtlmContext final : public CContext {
  public:
    explicit CNtlmContext(std::shared_ptr<const CCredential> credential);

    SECURITY_STATUS Accept(std::span<const std::uint8_t> input, Ntlm::CBytes& output) override;
    bool Complete() const override { return m_Acceptor.Complete(); }
    std::u16string ClientUserName() const override { return m_Acceptor.UserName(); }
    std::string Outcome() const override { return m_Acceptor.Outcome(); }
    void SetChannelBindings(std::span<const std::uint8_t> applicationData, bool required) override {
        m_Acceptor.SetChannelBindings(applicationData, required);
    }

  private:
    Ntlm::CAcceptor m_Acceptor;
};

}  // namespace Platform::Sspi
