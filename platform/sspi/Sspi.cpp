/*
 * Implements the server side of the SSPI calls on top of two handle tables, one for credentials
 * and one for contexts. AcquireCredentialsHandleW stores a credential; the first
 * AcceptSecurityContext makes an NTLM or Negotiate context from it, and later calls find that
 * context by its handle and feed it the next token. Once the context is complete,
 * ImpersonateSecurityContext copies the client's name to the calling thread, and
 * RevertSecurityContext clears it. Handles resolve to shared pointers, so an object outlives its
 * removal while a call still uses it, and each context's own lock serialises its steps.
 */
#include "platform/Sspi.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "platform/sspi/NegotiateContext.h"
#include "platform/sspi/NtlmContext.h"
#include "platform/sspi/SspiObjects.h"
#include "platform/sspi/SspiText.h"

namespace Platform::Sspi {

// The table is a function-local static, so it is built on first use and that construction is
// thread-safe. Its tag differs from the context table's, so a context handle passed here by
// mistake finds nothing.
CHandleTable<CCredential>& CredentialTable() {
    static CHandleTable<CCredential> table(0x43524544);  // "CRED"
    return table;
}

CHandleTable<CContext>& ContextTable() {
    static CHandleTable<CContext> table(0x43545854);  // "CTXT"
    return table;
}

namespace {

// The common Windows Kerberos maximum; NTLM messages are far smaller, and one
// size for both keeps a Negotiate context free to fall back to NTLM.
constexpr ULONG kMaxToken = 48000;

struct CPackageInfo {
    EPackage m_Package;
    const char16_t* m_Name;
    const char16_t* m_Comment;
    USHORT m_RpcId;
    ULONG m_Capabilities;
};

const CPackageInfo kPackages[] = {
    {EPackage::Ntlm, u"NTLM", u"NTLM Security Package", 10,
     SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_TOKEN_ONLY | SECPKG_FLAG_CONNECTION |
         SECPKG_FLAG_MULTI_REQUIRED | SECPKG_FLAG_IMPERSONATION | SECPKG_FLAG_ACCEPT_WIN32_NAME |
         SECPKG_FLAG_NEGOTIABLE | SECPKG_FLAG_LOGON},
    {EPackage::Negotiate, u"Negotiate", u"Microsoft Package Negotiator", 9,
     SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION | SECPKG_FLAG_MULTI_REQUIRED |
         SECPKG_FLAG_IMPERSONATION | SECPKG_FLAG_ACCEPT_WIN32_NAME | SECPKG_FLAG_GSS_COMPATIBLE | SECPKG_FLAG_LOGON |
         SECPKG_FLAG_MUTUAL_AUTH},
};

// A null or unlisted name gives null, which both callers turn into SEC_E_SECPKG_NOT_FOUND. The
// result points into the static table, so it needs no freeing.
const CPackageInfo* FindPackage(LPCWSTR name) {
    if (name == nullptr) return nullptr;
    for (const CPackageInfo& package : kPackages) {
        if (SspiText::EqualNoCase(package.m_Name, name)) return &package;
    }
    return nullptr;
}

// Tells the first call of a handshake from the later ones. A handle from CHandleTable is never all
// zero, since ids start at 1 and both tags are nonzero.
bool IsEmpty(const SecHandle* handle) {
    return handle == nullptr || (handle->dwLower == 0 && handle->dwUpper == 0);
}

// The application data of a SECBUFFER_CHANNEL_BINDINGS buffer (data() null
// when there is none); false when the buffer's offsets point outside it.
bool FindBindings(PSecBufferDesc descriptor, std::span<const std::uint8_t>& applicationData) {
    applicationData = {};
    if (descriptor == nullptr) return true;
    for (ULONG i = 0; i < descriptor->cBuffers; ++i) {
        const SecBuffer& buffer = descriptor->pBuffers[i];
        // The top four bits of BufferType are attribute flags such as SECBUFFER_READONLY, so they
        // are masked off before comparing: 0x80000002 still counts as type 2.
        if ((buffer.BufferType & 0x0FFFFFFF) != SECBUFFER_CHANNEL_BINDINGS) continue;
        if (buffer.pvBuffer == nullptr || buffer.cbBuffer < sizeof(SEC_CHANNEL_BINDINGS)) return false;
        SEC_CHANNEL_BINDINGS header;
        // Copied out because the caller's buffer need not be aligned for the structure.
        std::memcpy(&header, buffer.pvBuffer, sizeof header);
        // Summed in 64 bits so that it cannot wrap. In 32 bits, offset 0xFFFFFFF0 plus length 0x20
        // would give 0x10 and pass the check; here it gives 0x100000010 and is refused.
        std::uint64_t end = std::uint64_t{header.dwApplicationDataOffset} + header.cbApplicationDataLength;
        if (end > buffer.cbBuffer) return false;
        // A view into the caller's buffer, valid only as long as that buffer is. With length 0 its
        // data() is still non-null, which is how AcceptSecurityContext tells empty bindings from
        // absent ones.
        applicationData = std::span<const std::uint8_t>(
            static_cast<const std::uint8_t*>(buffer.pvBuffer) + header.dwApplicationDataOffset,
            header.cbApplicationDataLength);
        return true;
    }
    return true;
}

// Returns the first token buffer, writable because AcceptSecurityContext stores the reply's
// pointer and length through it.
SecBuffer* FindToken(PSecBufferDesc descriptor) {
    if (descriptor == nullptr || descriptor->pBuffers == nullptr) return nullptr;
    for (ULONG i = 0; i < descriptor->cBuffers; ++i) {
        if ((descriptor->pBuffers[i].BufferType & 0x0FFFFFFF) == SECBUFFER_TOKEN) return &descriptor->pBuffers[i];
    }
    return nullptr;
}

// Reads the user file once; null when it is unusable (nothing is printed: the
// NTLM page answers 500 to every token then).
std::shared_ptr<const Ntlm::CUserTable> LoadNtlmUsers() {
    const char* path = std::getenv("NTLM_USER_FILE");
    // The crypto check comes first because the table keeps NT hashes, which need MD4 from the
    // legacy provider.
    if (!Ntlm::CryptoAvailable() || path == nullptr || *path == '\0') return nullptr;
    auto users = std::make_shared<Ntlm::CUserTable>();
    std::string why;
    return users->Load(path, why) ? users : nullptr;
}

void SetNeverExpires(PTimeStamp expiry) {
    if (expiry != nullptr) expiry->QuadPart = std::numeric_limits<LONGLONG>::max();
}

}  // namespace
}  // namespace Platform::Sspi

using namespace Platform::Sspi;

// Only inbound credentials with every optional argument null are supported. The credential enters
// the table last, so a failing return destroys it and leaves no handle behind.
extern "C" SECURITY_STATUS AcquireCredentialsHandleW(LPCWSTR pszPrincipal, LPCWSTR pszPackage, ULONG fCredentialUse,
                                                     PVOID pvLogonId, PVOID pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                                     PVOID pvGetKeyArgument, PCredHandle phCredential,
                                                     PTimeStamp ptsExpiry) {
    if (phCredential == nullptr) return SEC_E_INVALID_HANDLE;
    const CPackageInfo* package = FindPackage(pszPackage);
    if (package == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    if (fCredentialUse != SECPKG_CRED_INBOUND || pszPrincipal != nullptr || pvLogonId != nullptr ||
        pAuthData != nullptr || pGetKeyFn != nullptr || pvGetKeyArgument != nullptr)
        return SEC_E_UNSUPPORTED_FUNCTION;

    auto credential = std::make_shared<CCredential>();
    credential->m_Package = package->m_Package;
    credential->m_Names = Platform::Ntlm::CServerNames::FromHostName();
    if (package->m_Package == EPackage::Ntlm) {
        credential->m_NtlmUsers = LoadNtlmUsers();
        // NTLM cannot work without a user table, so this fails here. The Negotiate branch below
        // accepts a null table, since Kerberos does not need one.
        if (!credential->m_NtlmUsers) return SEC_E_NO_CREDENTIALS;
    } else {
        if (!SpnegoAvailable()) return SEC_E_SECPKG_NOT_FOUND;
        ReportKerberosKeysOnce();
        credential->m_SpnegoCredential = AcquireSpnegoCredential();
        credential->m_NtlmUsers = LoadNtlmUsers();
    }
    *phCredential = CredentialTable().Insert(std::move(credential));
    SetNeverExpires(ptsExpiry);
    return SEC_E_OK;
}

// Drops only the table's share; a context that holds its own share of the credential keeps it
// alive.
extern "C" SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential) {
    return CredentialTable().Remove(phCredential) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS QuerySecurityPackageInfoW(LPCWSTR pszPackageName, PSecPkgInfoW* ppPackageInfo) {
    if (ppPackageInfo == nullptr) return SEC_E_INVALID_HANDLE;
    const CPackageInfo* package = FindPackage(pszPackageName);
    if (package == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    std::u16string_view name(package->m_Name);
    std::u16string_view comment(package->m_Comment);
    // One block holds the record and both strings, so one FreeContextBuffer frees all.
    std::size_t size = sizeof(SecPkgInfoW) + (name.size() + 1 + comment.size() + 1) * sizeof(WCHAR);
    // Zeroed memory supplies both string terminators, which the copies below do not write. For
    // NTLM the strings take 4 + 1 + 21 + 1 = 27 characters after the record, with Comment starting
    // at character 5.
    void* block = std::calloc(1, size);
    if (block == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    auto* info = static_cast<SecPkgInfoW*>(block);
    auto* text = reinterpret_cast<WCHAR*>(info + 1);
    info->fCapabilities = package->m_Capabilities;
    info->wVersion = 1;
    info->wRPCID = package->m_RpcId;
    info->cbMaxToken = kMaxToken;
    info->Name = text;
    name.copy(text, name.size());
    text += name.size() + 1;
    info->Comment = text;
    comment.copy(text, comment.size());
    *ppPackageInfo = info;
    return SEC_E_OK;
}

// Pairs with the calloc in QuerySecurityPackageInfoW and the malloc in AcceptSecurityContext; null
// is accepted, as free ignores it.
extern "C" SECURITY_STATUS FreeContextBuffer(PVOID pvContextBuffer) {
    std::free(pvContextBuffer);
    return SEC_E_OK;
}

// Runs one handshake step: picks or makes the context, locates the token buffers and bindings,
// calls Accept under the context's lock, then delivers the reply. With an existing context
// phCredential is ignored.
extern "C" SECURITY_STATUS AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput,
                                                 ULONG fContextReq, ULONG /*TargetDataRep*/, PCtxtHandle phNewContext,
                                                 PSecBufferDesc pOutput, PULONG pfContextAttr, PTimeStamp ptsExpiry) {
    // Cleared up front so that an early return does not leave the previous call's outcome on this
    // thread.
    SetThreadOutcome({});
    std::shared_ptr<CContext> context;
    bool made = false;
    if (!IsEmpty(phContext)) {
        context = ContextTable().Find(phContext);
        if (!context) return SEC_E_INVALID_HANDLE;
    } else {
        std::shared_ptr<CCredential> credential = CredentialTable().Find(phCredential);
        if (!credential || phNewContext == nullptr) return SEC_E_INVALID_HANDLE;
        if (credential->m_Package == EPackage::Ntlm) {
            context = std::make_shared<CNtlmContext>(credential);
        } else {
            context = std::make_shared<CNegotiateContext>(credential);
        }
        made = true;
    }
    SecBuffer* input = FindToken(pInput);
    // A zero-length token may have a null pointer; it goes on to the context, which decides what
    // to make of it.
    if (input == nullptr || (input->cbBuffer != 0 && input->pvBuffer == nullptr)) return SEC_E_INVALID_TOKEN;
    SecBuffer* output = FindToken(pOutput);
    bool allocate = (fContextReq & ASC_REQ_ALLOCATE_MEMORY) != 0;
    if (output == nullptr) return SEC_E_BUFFER_TOO_SMALL;

    std::span<const std::uint8_t> bindings;
    // Must follow the token check above: FindBindings does not test pBuffers for null, but
    // FindToken has already done so for pInput.
    if (!FindBindings(pInput, bindings)) return SEC_E_BAD_BINDINGS;

    Platform::Ntlm::CBytes reply;
    SECURITY_STATUS status = SEC_E_OK;
    {
        std::lock_guard<std::mutex> lock(context->m_Lock);
        if (bindings.data() != nullptr)
            context->SetChannelBindings(bindings, (fContextReq & ASC_REQ_PROXY_BINDINGS) != 0);
        status = context->Accept(
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(input->pvBuffer), input->cbBuffer), reply);
        // Read while the lock is still held, so the text belongs to this step and not to one
        // another thread runs next.
        SetThreadOutcome(context->Outcome());
    }
    // On refusal the output is emptied so the caller neither sends nor frees a stale pointer. A
    // context that already had a handle stays in the table until DeleteSecurityContext.
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        output->cbBuffer = 0;
        if (allocate) output->pvBuffer = nullptr;
        return status;
    }
    if (allocate) {
        output->pvBuffer = nullptr;
        // An empty reply leaves pvBuffer null with length 0, so there is nothing for the caller to
        // free.
        if (!reply.empty()) {
            output->pvBuffer = std::malloc(reply.size());
            if (output->pvBuffer == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
            std::memcpy(output->pvBuffer, reply.data(), reply.size());
        }
    } else {
        // In this mode cbBuffer is the buffer's capacity on entry and becomes the reply's length
        // on return.
        if (reply.size() > output->cbBuffer || (!reply.empty() && output->pvBuffer == nullptr))
            return SEC_E_BUFFER_TOO_SMALL;
        if (!reply.empty()) std::memcpy(output->pvBuffer, reply.data(), reply.size());
    }
    output->cbBuffer = static_cast<ULONG>(reply.size());
    // A new context gets its handle only after its reply has been delivered, so a first call that
    // fails drops the context and gives the caller nothing to delete.
    if (made) {
        *phNewContext = ContextTable().Insert(context);
    } else if (phNewContext != nullptr && phNewContext != phContext) {
        *phNewContext = *phContext;
    }
    if (pfContextAttr != nullptr) *pfContextAttr = ASC_RET_CONNECTION | (allocate ? ASC_RET_ALLOCATED_MEMORY : 0);
    SetNeverExpires(ptsExpiry);
    return status;
}

// Only checks that the handle is live; the token is ignored and the context is left unchanged.
extern "C" SECURITY_STATUS CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc /*pToken*/) {
    return ContextTable().Find(phContext) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext) {
    std::shared_ptr<CContext> context = ContextTable().Remove(phContext);
    if (!context) return SEC_E_INVALID_HANDLE;
    // A step in progress on another thread keeps its own share; the context
    // goes when that step ends.
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS ImpersonateSecurityContext(PCtxtHandle phContext) {
    std::shared_ptr<CContext> context = ContextTable().Find(phContext);
    if (!context) return SEC_E_INVALID_HANDLE;
    std::u16string name;
    {
        std::lock_guard<std::mutex> lock(context->m_Lock);
        // Checked under the lock because an Accept on another thread may be changing the state.
        // The name is copied out, so the thread's identity does not depend on the context's
        // lifetime.
        if (!context->Complete()) return SEC_E_NO_IMPERSONATION;
        name = context->ClientUserName();
    }
    SetThreadClientName(std::move(name));
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS RevertSecurityContext(PCtxtHandle phContext) {
    // Even with a stale handle the thread gives the client's identity up: a
    // worker must never carry it into the next request.
    ClearThreadClientName();
    return ContextTable().Find(phContext) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}
