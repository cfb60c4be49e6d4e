/*
 * Wraps OpenSSL's digests, MAC, RC4 and random generator for NTLM, all drawn from one private
 * library context. Legacy() builds that context on first use, and the digest, MAC and cipher
 * functions check Usable() before touching a fetched algorithm. Failures come back as false, not
 * as exceptions. Per-call OpenSSL contexts are owned by unique_ptr, so early returns release them;
 * only CRc4 keeps one alive between calls.
 */
#include "platform/sspi/NtlmCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

namespace Platform::Ntlm {
namespace {

// Loaded once, kept for the life of the process: the fetched algorithms are
// immutable and safe to share between threads.
struct CLegacyContext {
    OSSL_LIB_CTX* m_Library = nullptr;
    OSSL_PROVIDER* m_Legacy = nullptr;
    OSSL_PROVIDER* m_Default = nullptr;
    EVP_MD* m_Md4 = nullptr;
    EVP_MD* m_Md5 = nullptr;
    EVP_MAC* m_Hmac = nullptr;
    EVP_CIPHER* m_Rc4 = nullptr;

    // An early return leaves the remaining pointers null, which Usable() then reports as false.
    CLegacyContext() {
        m_Library = OSSL_LIB_CTX_new();
        if (m_Library == nullptr) return;
        m_Legacy = OSSL_PROVIDER_load(m_Library, "legacy");
        // Loading a provider explicitly stops OpenSSL from loading the default one by itself, and
        // MD5 and HMAC come from there.
        m_Default = OSSL_PROVIDER_load(m_Library, "default");
        if (m_Legacy == nullptr || m_Default == nullptr) return;
        m_Md4 = EVP_MD_fetch(m_Library, "MD4", nullptr);
        m_Md5 = EVP_MD_fetch(m_Library, "MD5", nullptr);
        m_Hmac = EVP_MAC_fetch(m_Library, "HMAC", nullptr);
        m_Rc4 = EVP_CIPHER_fetch(m_Library, "RC4", nullptr);
    }
    // Released in reverse order: algorithms before the providers that implement them, the library
    // context last. The free functions accept null; the unload calls are guarded.
    ~CLegacyContext() {
        EVP_CIPHER_free(m_Rc4);
        EVP_MAC_free(m_Hmac);
        EVP_MD_free(m_Md5);
        EVP_MD_free(m_Md4);
        if (m_Default != nullptr) OSSL_PROVIDER_unload(m_Default);
        if (m_Legacy != nullptr) OSSL_PROVIDER_unload(m_Legacy);
        OSSL_LIB_CTX_free(m_Library);
    }
    bool Usable() const { return m_Md4 != nullptr && m_Md5 != nullptr && m_Hmac != nullptr && m_Rc4 != nullptr; }
};

const CLegacyContext& Legacy() {
    // Initialisation of a function-local static is thread-safe, so concurrent first callers still
    // share a single context.
    static const CLegacyContext context;
    return context;
}

struct CMacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CMdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool CryptoAvailable() {
    return Legacy().Usable();
}

bool Md4(std::span<const std::uint8_t> data, CKey& out) {
    const CLegacyContext& legacy = Legacy();
    if (!legacy.Usable()) return false;
    std::unique_ptr<EVP_MD_CTX, CMdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    // The && chain stops at the first failing step; the length check makes sure the digest filled
    // the whole key.
    return ctx && EVP_DigestInit_ex2(ctx.get(), legacy.m_Md4, nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

bool Md5(std::initializer_list<std::span<const std::uint8_t>> pieces, CKey& out) {
    const CLegacyContext& legacy = Legacy();
    if (!legacy.Usable()) return false;
    std::unique_ptr<EVP_MD_CTX, CMdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), legacy.m_Md5, nullptr) != 1) return false;
    for (auto piece : pieces) {
        if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return false;
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

bool HmacMd5(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> pieces,
             CKey& out) {
    const CLegacyContext& legacy = Legacy();
    if (!legacy.Usable()) return false;
    std::unique_ptr<EVP_MAC_CTX, CMacCtxFree> ctx(EVP_MAC_CTX_new(legacy.m_Hmac));
    if (!ctx) return false;
    // A writable array because the OSSL_PARAM constructor takes a non-const char*; the size 0
    // makes it measure the string itself.
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
    for (auto piece : pieces) {
        if (EVP_MAC_update(ctx.get(), piece.data(), piece.size()) != 1) return false;
    }
    std::size_t length = 0;
    return EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == out.size();
}

bool HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, CKey& out) {
    // The braces select the overload taking pieces, since a braced list prefers an
    // initializer_list parameter; without them this would call itself.
    return HmacMd5(key, {data}, out);
}

// Keeps OpenSSL types out of the header. m_Ctx stays null until the key is fully set up, and Apply
// tests for that.
struct CRc4::CState {
    std::unique_ptr<EVP_CIPHER_CTX, CCipherCtxFree> m_Ctx;
};

CRc4::CRc4(std::span<const std::uint8_t> key) : m_State(std::make_unique<CState>()) {
    const CLegacyContext& legacy = Legacy();
    if (!legacy.Usable()) return;
    std::unique_ptr<EVP_CIPHER_CTX, CCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return;
    // RC4 takes keys of any length; NTLM uses 5, 7 and 16 bytes.
    unsigned int keyLength = static_cast<unsigned int>(key.size());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_KEYLEN, &keyLength), OSSL_PARAM_construct_end()};
    // Two steps, because the key length must be in place before the key is read: with RC4's
    // default of 16 bytes, a 5-byte key would be read past its end.
    if (EVP_EncryptInit_ex2(ctx.get(), legacy.m_Rc4, nullptr, nullptr, params) != 1 ||
        EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) != 1)
        return;
    m_State->m_Ctx = std::move(ctx);
}

// Defined here because unique_ptr needs the complete CState to delete it.
CRc4::~CRc4() = default;

// Encrypts or decrypts, as RC4 is its own inverse. The stream position advances: after two calls
// of 8 bytes each, the next one starts at key stream byte 16.
bool CRc4::Apply(std::span<const std::uint8_t> data, CBytes& out) {
    if (!m_State->m_Ctx) return false;
    // Overwrites out before data is read, so the two must not share storage.
    out.assign(data.size(), 0);
    int written = 0;
    return EVP_EncryptUpdate(m_State->m_Ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) ==
               1 &&
           static_cast<std::size_t>(written) == data.size();
}

bool Rc4(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, CBytes& out) {
    CRc4 stream(key);
    return stream.Apply(data, out);
}

bool RandomBytes(std::span<std::uint8_t> out) {
    const CLegacyContext& legacy = Legacy();
    // Needs only the library context, not Usable(), so a missing MD4 or RC4 does not rule it out.
    return legacy.m_Library != nullptr && RAND_bytes_ex(legacy.m_Library, out.data(), out.size(), 0) == 1;
}

bool SecretsEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Differing lengths return at once; only the contents are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(void* data, std::size_t size) {
    // Unlike a plain memset, this is not optimised away when the buffer is never read again.
    OPENSSL_cleanse(data, size);
}

}  // namespace Platform::Ntlm
