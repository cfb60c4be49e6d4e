// The BCrypt hash and random primitives on OpenSSL 3: digests through EVP,
// random bytes from OpenSSL's CSPRNG (seeded from the kernel).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/Crypto.h"

namespace {

// Tags let a call tell a provider from a hash object (and from a stray
// pointer that happens to be readable) before using either.
enum class CKind : std::uint32_t { Dead = 0, Provider = 0x50524F56, Hash = 0x48415348 };

// Has to stay the first base of both object kinds: a handle is the derived object's address as a
// void pointer, and it is read back as a CCryptObject to learn the kind.
struct CCryptObject {
    CKind m_Kind;
};

struct CProvider : CCryptObject {
    EVP_MD* m_Digest;  // null for the random generator
};

struct CHashObject : CCryptObject {
    EVP_MD* m_Digest;  // a reference of its own, so the provider may close first
    EVP_MD_CTX* m_Context;
    // Taken from the digest at creation; BCryptFinishHash accepts an output buffer of exactly this
    // size.
    ULONG m_DigestLength;
    // Once set, the object takes no more data and cannot be finished again; it still answers
    // BCryptGetProperty and must still be destroyed.
    bool m_Finished;
};

// The match is exact and case-sensitive. Null also comes back for "RNG", which the caller has to
// tell apart from an unknown name.
const char* OpenSslDigestName(std::u16string_view id) {
    if (id == u"MD5") return "MD5";
    if (id == u"SHA256") return "SHA2-256";
    return nullptr;
}

// Null for a null handle or an object of another kind, so a hash handle passed where a provider
// belongs ends in STATUS_INVALID_HANDLE.
CProvider* AsProvider(BCRYPT_HANDLE handle) {
    auto* object = static_cast<CCryptObject*>(handle);
    return object != nullptr && object->m_Kind == CKind::Provider ? static_cast<CProvider*>(object) : nullptr;
}

CHashObject* AsHash(BCRYPT_HANDLE handle) {
    auto* object = static_cast<CCryptObject*>(handle);
    return object != nullptr && object->m_Kind == CKind::Hash ? static_cast<CHashObject*>(object) : nullptr;
}

}  // namespace

extern "C" {

// "RNG" yields a provider with a null m_Digest. That null is the only mark of a random generator:
// BCryptGenRandom requires it and BCryptCreateHash refuses it. The output handle is nulled before
// the remaining checks, so a later failure leaves null there.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
    if (phAlgorithm == nullptr || pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
    *phAlgorithm = nullptr;
    if (pszImplementation != nullptr) return STATUS_NOT_FOUND;
    std::u16string_view id{pszAlgId};
    const char* digestName = OpenSslDigestName(id);
    if (digestName == nullptr && id != u"RNG") return STATUS_NOT_FOUND;
    if (dwFlags != 0) return STATUS_NOT_SUPPORTED;

    EVP_MD* digest = nullptr;
    if (digestName != nullptr) {
        digest = EVP_MD_fetch(nullptr, digestName, nullptr);
        // A provider configuration without the algorithm (MD5 under a FIPS-only
        // setup) looks to callers like an unknown identifier.
        if (digest == nullptr) return STATUS_NOT_FOUND;
    }
    auto* provider = new (std::nothrow) CProvider{};
    if (provider == nullptr) {
        // EVP_MD_free accepts null, so this also serves the random generator.
        EVP_MD_free(digest);
        return STATUS_NO_MEMORY;
    }
    provider->m_Kind = CKind::Provider;
    provider->m_Digest = digest;
    *phAlgorithm = provider;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
    CProvider* provider = AsProvider(hAlgorithm);
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
    // Drops only the provider's own reference; hash objects created from it hold theirs and keep
    // working.
    EVP_MD_free(provider->m_Digest);
    provider->m_Kind = CKind::Dead;
    delete provider;
    return STATUS_SUCCESS;
}

// The caller's object buffer is ignored: the state lives on the heap and belongs to the hash
// object until BCryptDestroyHash. Keyed hashing is not offered, so a nonzero cbSecret is refused.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR /*pbHashObject*/,
                          ULONG /*cbHashObject*/, PUCHAR /*pbSecret*/, ULONG cbSecret, ULONG dwFlags) {
    if (phHash == nullptr) return STATUS_INVALID_PARAMETER;
    *phHash = nullptr;
    CProvider* provider = AsProvider(hAlgorithm);
    if (provider == nullptr || provider->m_Digest == nullptr) return STATUS_INVALID_HANDLE;
    if (cbSecret != 0 || dwFlags != 0) return STATUS_NOT_SUPPORTED;

    auto* hash = new (std::nothrow) CHashObject{};
    if (hash == nullptr) return STATUS_NO_MEMORY;
    hash->m_Context = EVP_MD_CTX_new();
    // The reference is taken only once the context exists, so this exit never owes a digest
    // reference. EVP_MD_CTX_free accepts null, which covers a failed allocation.
    if (hash->m_Context == nullptr || EVP_MD_up_ref(provider->m_Digest) != 1) {
        EVP_MD_CTX_free(hash->m_Context);
        delete hash;
        return STATUS_NO_MEMORY;
    }
    hash->m_Digest = provider->m_Digest;
    // The extra digest reference is held from here on, so a failure has to give back both it and
    // the context.
    if (EVP_DigestInit_ex2(hash->m_Context, hash->m_Digest, nullptr) != 1) {
        EVP_MD_CTX_free(hash->m_Context);
        EVP_MD_free(hash->m_Digest);
        delete hash;
        return STATUS_UNSUCCESSFUL;
    }
    hash->m_Kind = CKind::Hash;
    hash->m_DigestLength = static_cast<ULONG>(EVP_MD_get_size(hash->m_Digest));
    hash->m_Finished = false;
    *phHash = hash;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
    CHashObject* hash = AsHash(hHash);
    if (hash == nullptr || hash->m_Finished) return STATUS_INVALID_HANDLE;
    if (dwFlags != 0 || (pbInput == nullptr && cbInput != 0)) return STATUS_INVALID_PARAMETER;
    // Empty input leaves the digest state as it was, and pbInput may then be null.
    if (cbInput == 0) return STATUS_SUCCESS;
    return EVP_DigestUpdate(hash->m_Context, pbInput, cbInput) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
    CHashObject* hash = AsHash(hHash);
    if (hash == nullptr || hash->m_Finished) return STATUS_INVALID_HANDLE;
    // The size must match exactly: SHA256 needs 32 bytes, and 64 is refused just as 16 is. A
    // refusal here leaves the hash unfinished, so the caller can try again with the right buffer.
    if (dwFlags != 0 || pbOutput == nullptr || cbOutput != hash->m_DigestLength) return STATUS_INVALID_PARAMETER;
    unsigned int written = 0;
    // Set before the final step, because the context cannot be carried on afterwards even if that
    // step fails.
    hash->m_Finished = true;
    if (EVP_DigestFinal_ex(hash->m_Context, pbOutput, &written) != 1 || written != cbOutput) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
    CHashObject* hash = AsHash(hHash);
    if (hash == nullptr) return STATUS_INVALID_HANDLE;
    EVP_MD_CTX_free(hash->m_Context);
    EVP_MD_free(hash->m_Digest);
    hash->m_Kind = CKind::Dead;
    delete hash;
    return STATUS_SUCCESS;
}

// Works on a hash or on a digest provider; a random generator has no digest length to report. The
// handle is judged before the other arguments, so a bad handle wins over a bad property name.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags) {
    ULONG digestLength = 0;
    if (CHashObject* hash = AsHash(hObject)) {
        digestLength = hash->m_DigestLength;
    } else if (CProvider* provider = AsProvider(hObject)) {
        if (provider->m_Digest == nullptr) return STATUS_NOT_SUPPORTED;
        digestLength = static_cast<ULONG>(EVP_MD_get_size(provider->m_Digest));
    } else {
        return STATUS_INVALID_HANDLE;
    }
    if (pszProperty == nullptr || pcbResult == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (std::u16string_view{pszProperty} != BCRYPT_HASH_LENGTH) return STATUS_NOT_SUPPORTED;
    *pcbResult = sizeof(ULONG);
    // A null pbOutput asks only for the size, which *pcbResult already holds. It is also filled in
    // when the buffer turns out too small.
    if (pbOutput == nullptr) return STATUS_SUCCESS;
    if (cbOutput < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    // Copied bytewise because pbOutput need not be aligned for a ULONG.
    std::memcpy(pbOutput, &digestLength, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
    CProvider* provider = AsProvider(hAlgorithm);
    if (provider == nullptr || provider->m_Digest != nullptr) return STATUS_INVALID_HANDLE;
    if (dwFlags != 0 || (pbBuffer == nullptr && cbBuffer != 0)) return STATUS_INVALID_PARAMETER;
    // RAND_bytes counts in int; larger requests go in pieces.
    while (cbBuffer > 0) {
        // A request for 4294967295 bytes runs as pieces of 2147483647, 2147483647 and 1.
        ULONG piece = cbBuffer > static_cast<ULONG>(INT_MAX) ? static_cast<ULONG>(INT_MAX) : cbBuffer;
        if (RAND_bytes(pbBuffer, static_cast<int>(piece)) != 1) return STATUS_UNSUCCESSFUL;
        pbBuffer += piece;
        cbBuffer -= piece;
    }
    return STATUS_SUCCESS;
}

}  // extern "C"
