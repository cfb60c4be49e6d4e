// The certificate binding of every https port: one OpenSSL server context
// with the certificate and key the settings name, TLS 1.2 and 1.3 only, ALPN
// "h2" (unless the settings turn HTTP/2 off) or "http/1.1", no renegotiation. Without a usable certificate the context
// still exists and answers every ClientHello with a handshake_failure alert.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "platform/http/HttpSettings.h"
#include "platform/http/RequestWriter.h"

namespace Platform::Http {

// Where "http/1.1" stands in a client's ALPN list (the extension's wire form:
// length-prefixed names): the offset of its name, or -1 when it is not offered
// or the list is malformed before it.
int FindHttp11(const unsigned char* list, unsigned length);
// The same for "h2".
int FindHttp2(const unsigned char* list, unsigned length);
// Whether the handshake of `ssl` chose h2.
bool NegotiatedHttp2(const SSL* ssl);

class CTlsContext {
  public:
    explicit CTlsContext(const CHttpSettings& settings);
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;
    ~CTlsContext();

    SSL_CTX* Context() const { return m_Context; }
    bool Usable() const { return m_Usable; }
    // One line naming the setting that is missing or unusable, and why;
    // empty when the certificate is usable.
    const std::string& Problem() const { return m_Problem; }
    // The facts of a connection that negotiated `ssl`: the certificate's own
    // and the cipher's strength. The strings live as long as the context.
    CSslFacts Facts(SSL* ssl) const;

  private:
    void Load(const CHttpSettings& settings);

    // No lock: every field is fixed by the constructor, and the I/O threads
    // only read them (an SSL_CTX no longer configured is safe to share).
    SSL_CTX* m_Context = nullptr;
    bool m_Usable = false;
    std::string m_Problem;
    unsigned m_KeyBits = 0;
    std::string m_Issuer;
    std::string m_Subject;
    std::string m_ChannelToken;
};

}  // namespace Platform::Http
