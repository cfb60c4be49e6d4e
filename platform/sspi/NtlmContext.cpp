/*
 * Hands each incoming token to the NTLM acceptor, which is built from the credential's user table
 * and server names.
 */
#include "platform/sspi/NtlmContext.h"

namespace Platform::Sspi {

CNtlmContext::CNtlmContext(std::shared_ptr<const CCredential> credential)
    : m_Acceptor(credential->m_NtlmUsers, credential->m_Names) {
    // Moved only here, after the initializer list has read the credential's members.
    m_Credential = std::move(credential);
}

SECURITY_STATUS CNtlmContext::Accept(std::span<const std::uint8_t> input, Ntlm::CBytes& output) {
    return m_Acceptor.Accept(input, output);
}

}  // namespace Platform::Sspi
