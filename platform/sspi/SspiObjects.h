// The objects behind credential and context handles, and the tables that map
// handles to them. A handle is {id, kind tag}: ids are never reused, so a stale
// or forged handle finds nothing instead of someone else's object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/Sspi.h"
#include "platform/sspi/NtlmAcceptor.h"

namespace Platform::Sspi {

enum class EPackage { Ntlm, Negotiate };

struct CCredential {
    CCredential() = default;
    CCredential(const CCredential&) = delete;
    CCredential& operator=(const CCredential&) = delete;
    ~CCredential();

    EPackage m_Package = EPackage::Ntlm;
    // Negotiate: SPNEGO acceptor credentials for Kerberos, acquired once (null
    // when none could be), since acquiring them per handshake costs a keytab
    // read and leaks memory inside gss-ntlmssp at every acquisition.
    void* m_SpnegoCredential = nullptr;
    // NTLM: the users; Negotiate: the same, when NTLM_USER_FILE is usable, for
    // clients that choose NTLM in SPNEGO or send a bare NTLM token.
    std::shared_ptr<const Ntlm::CUserTable> m_NtlmUsers;
    Ntlm::CServerNames m_Names;
};

class CContext {
  public:
    virtual ~CContext() = default;
    // Output is cleared first; see AcceptSecurityContext for the statuses.
    virtual SECURITY_STATUS Accept(std::span<const std::uint8_t> input, Ntlm::CBytes& output) = 0;
    virtual bool Complete() const = 0;
    // The client's user name without domain or realm; empty before completion.
    virtual std::u16string ClientUserName() const = 0;
    // Why the last Accept ended as it did, one line or several; no secrets.
    virtual std::string Outcome() const = 0;
    // The application data of the connection's channel bindings, given with
    // every token of a handshake: empty when the connection has no TLS.
    // `required`: a client that sends no binding is refused.
    virtual void SetChannelBindings(std::span<const std::uint8_t> applicationData, bool required) = 0;

    // Serialises the steps of one handshake (two requests may carry one cookie).
    std::mutex m_Lock;
    std::shared_ptr<const CCredential> m_Credential;
};

template <typename T>
class CHandleTable {
  public:
    explicit CHandleTable(ULONG_PTR tag) : m_Tag(tag) {}

    SecHandle Insert(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(m_Lock);
        ULONG_PTR id = ++m_LastId;
        m_Objects.emplace(id, std::move(object));
        return SecHandle{id, m_Tag};
    }
    std::shared_ptr<T> Find(const SecHandle* handle) {
        if (handle == nullptr || handle->dwUpper != m_Tag) return nullptr;
        std::lock_guard<std::mutex> lock(m_Lock);
        auto found = m_Objects.find(handle->dwLower);
        return found == m_Objects.end() ? nullptr : found->second;
    }
    // The object is destroyed outside the lock when its last user lets go.
    std::shared_ptr<T> Remove(const SecHandle* handle) {
        if (handle == nullptr || handle->dwUpper != m_Tag) return nullptr;
        std::lock_guard<std::mutex> lock(m_Lock);
        auto found = m_Objects.find(handle->dwLower);
        if (found == m_Objects.end()) return nullptr;
        std::shared_ptr<T> object = std::move(found->second);
        m_Objects.erase(found);
        return object;
    }

  private:
    const ULONG_PTR m_Tag;
    std::mutex m_Lock;
    ULONG_PTR m_LastId = 0;
    std::map<ULONG_PTR, std::shared_ptr<T>> m_Objects;
};

CHandleTable<CCredential>& CredentialTable();
CHandleTable<CContext>& ContextTable();

// The calling thread's impersonated user name; empty when it impersonates nobody.
void SetThreadClientName(std::u16string name);
void ClearThreadClientName();
bool ThreadIsImpersonating();

// What the calling thread's last AcceptSecurityContext said of its outcome.
void SetThreadOutcome(const std::string& outcome);

}  // namespace Platform::Sspi
