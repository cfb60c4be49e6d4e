#include "platform/http/TlsContext.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace Platform::Http {

namespace {

constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kHttp2[] = {'h', '2'};

int FindName(const unsigned char* list, unsigned length, const unsigned char* name, unsigned nameLength) {
    for (unsigned i = 0; i < length;) {
        unsigned size = list[i];
        if (size == 0 || i + 1 + size > length) return -1;
        if (size == nameLength && std::memcmp(list + i + 1, name, nameLength) == 0) return static_cast<int>(i + 1);
        i += 1 + size;
    }
    return -1;
}

// h2 whenever the client offers it and the layer serves it (`http2` not
// null), else http/1.1; a client that offers only other protocols goes on
// without ALPN and gets HTTP/1.1.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned inLength, void* http2) {
    int at = http2 != nullptr ? FindHttp2(in, inLength) : -1;
    if (at >= 0) {
        *out = in + at;
        *outLength = sizeof kHttp2;
        return SSL_TLSEXT_ERR_OK;
    }
    at = FindHttp11(in, inLength);
    if (at < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + at;
    *outLength = sizeof kHttp11;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

int FindHttp11(const unsigned char* list, unsigned length) {
    return FindName(list, length, kHttp11, sizeof kHttp11);
}

int FindHttp2(const unsigned char* list, unsigned length) {
    return FindName(list, length, kHttp2, sizeof kHttp2);
}

bool NegotiatedHttp2(const SSL* ssl) {
    const unsigned char* name = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &name, &length);
    return length == sizeof kHttp2 && std::memcmp(name, kHttp2, sizeof kHttp2) == 0;
}

namespace {

// No certificate is bound: every handshake ends at once, with the alert a
// client shows as a failed handshake rather than as a broken connection.
int RefuseHello(SSL*, int* alert, void*) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
}

// A key with a pass phrase would make OpenSSL prompt for it on the terminal,
// or read standard input, and the start would wait there for ever: the
// server never asks, and the key is refused instead.
int NoPassPhrase(char*, int, int, void* asked) {
    if (asked != nullptr) *static_cast<bool*>(asked) = true;
    return 0;
}

std::string LastError() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "not a usable PEM file";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "not a usable PEM file";
}

std::string NameText(const X509_NAME* name) {
    std::string text;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return text;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        if (length > 0) text.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
    return text;
}

// RFC 5929 tls-server-end-point: the certificate hashed with its signature's
// hash, SHA-256 where that is MD5 or SHA-1; behind the header of a
// SEC_CHANNEL_BINDINGS record (eight 32-bit fields, only the application
// data's length and offset set), as the security package takes it.
std::string ChannelToken(X509* leaf) {
    int digestNid = NID_undef;
    if (X509_get_signature_info(leaf, &digestNid, nullptr, nullptr, nullptr) != 1) digestNid = NID_undef;
    if (digestNid == NID_undef || digestNid == NID_md5 || digestNid == NID_sha1) digestNid = NID_sha256;
    const EVP_MD* digest = EVP_get_digestbynid(digestNid);
    if (digest == nullptr) digest = EVP_sha256();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(leaf, digest, hash, &length) != 1) return {};
    std::string data = "tls-server-end-point:";
    data.append(reinterpret_cast<const char*>(hash), length);
    std::string token(32, '\0');
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) token[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(24, static_cast<std::uint32_t>(data.size()));
    put(28, 32);
    return token + data;
}

}  // namespace

CTlsContext::CTlsContext(const CHttpSettings& settings) {
    m_Context = SSL_CTX_new(TLS_server_method());
    if (m_Context == nullptr) {
        m_Problem = "https ports cannot be served: OpenSSL gave no TLS context";
        return;
    }
    SSL_CTX_set_min_proto_version(m_Context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(m_Context, TLS1_3_VERSION);
    SSL_CTX_set_options(m_Context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(m_Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body in one read, not two: a system call saved
    // on every request. What it reads beyond a record waits in OpenSSL, and
    // the connection looks there before it waits on the socket.
    SSL_CTX_set_read_ahead(m_Context, 1);
    // The callback's argument only says whether h2 is served.
    SSL_CTX_set_alpn_select_cb(m_Context, SelectProtocol, settings.m_Http2 ? this : nullptr);
    SSL_CTX_set_default_passwd_cb(m_Context, NoPassPhrase);
    Load(settings);
    if (!m_Usable) SSL_CTX_set_client_hello_cb(m_Context, RefuseHello, nullptr);
}

CTlsContext::~CTlsContext() {
    if (m_Context != nullptr) SSL_CTX_free(m_Context);
}

void CTlsContext::Load(const CHttpSettings& settings) {
    const std::string& cert = settings.m_TlsCertFile;
    const std::string& key = settings.m_TlsKeyFile;
    const char* effect = ": https ports answer every TLS client with a handshake_failure alert";
    if (cert.empty()) {
        m_Problem = std::string("TESSALOOM_TLS_CERT_FILE is not set") + effect;
        return;
    }
    if (key.empty()) {
        m_Problem = std::string("TESSALOOM_TLS_KEY_FILE is not set") + effect;
        return;
    }
    if (SSL_CTX_use_certificate_chain_file(m_Context, cert.c_str()) != 1) {
        m_Problem = "TESSALOOM_TLS_CERT_FILE=" + cert + " cannot be used (" + LastError() + ")" + effect;
        return;
    }
    // Like ssh: a key others may read is no longer a secret.
    struct stat status {};
    if (::stat(key.c_str(), &status) != 0) {
        char text[256];
        const char* reason = ::strerror_r(errno, text, sizeof text);  // strerror's text, in a buffer of our own
        m_Problem = "TESSALOOM_TLS_KEY_FILE=" + key + " cannot be read (" + reason + ")" + effect;
        return;
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        m_Problem = "TESSALOOM_TLS_KEY_FILE=" + key + " is readable by group or others (chmod 600 it)" + effect;
        return;
    }
    bool askedForPassPhrase = false;
    SSL_CTX_set_default_passwd_cb_userdata(m_Context, &askedForPassPhrase);
    int loaded = SSL_CTX_use_PrivateKey_file(m_Context, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(m_Context, nullptr);
    if (loaded != 1 && askedForPassPhrase) {
        ERR_clear_error();
        m_Problem = "TESSALOOM_TLS_KEY_FILE=" + key +
                    " cannot be used (it is protected by a pass phrase, which the server does not ask for)" + effect;
        return;
    }
    if (loaded != 1) {
        m_Problem = "TESSALOOM_TLS_KEY_FILE=" + key + " cannot be used (" + LastError() + ")" + effect;
        return;
    }
    if (SSL_CTX_check_private_key(m_Context) != 1) {
        ERR_clear_error();
        m_Problem = "TESSALOOM_TLS_KEY_FILE=" + key + " is not the key of TESSALOOM_TLS_CERT_FILE=" + cert + effect;
        return;
    }
    X509* leaf = SSL_CTX_get0_certificate(m_Context);
    if (leaf != nullptr) {
        if (EVP_PKEY* publicKey = X509_get0_pubkey(leaf))
            m_KeyBits = static_cast<unsigned>(EVP_PKEY_get_bits(publicKey));
        m_Issuer = NameText(X509_get_issuer_name(leaf));
        m_Subject = NameText(X509_get_subject_name(leaf));
        m_ChannelToken = ChannelToken(leaf);
    }
    m_Usable = true;
}

CSslFacts CTlsContext::Facts(SSL* ssl) const {
    CSslFacts facts;
    facts.m_ServerKeyBits = m_KeyBits;
    facts.m_CipherBits = static_cast<unsigned>(SSL_get_cipher_bits(ssl, nullptr));
    facts.m_Protocol = SSL_version(ssl) == TLS1_3_VERSION ? SP_PROT_TLS1_3_SERVER : SP_PROT_TLS1_2_SERVER;
    facts.m_Issuer = m_Issuer;
    facts.m_Subject = m_Subject;
    facts.m_ChannelToken = m_ChannelToken;
    return facts;
}

}  // namespace Platform::Http
