// The TLS side of a connection's transport: an established OpenSSL session
// on the connection's non-blocking socket, read and written like the socket
// itself. Every call answers like recv/send: a count, 0 at the end of the
// stream, or -1 with errno EAGAIN when the socket would block (WantsWrite
// tells for which readiness to wait) and ECONNRESET for any other failure.
// The connection calls it under its own mutex only.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <openssl/ssl.h>

#include "platform/http/RequestWriter.h"

namespace Platform::Http {

class CTlsStream {
  public:
    // The most plaintext one record carries: the unit of every write.
    static constexpr std::size_t kRecord = 16384;

    // Takes `ssl`, handshake done, and the facts its requests carry.
    CTlsStream(SSL* ssl, const CSslFacts& facts);
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;
    ~CTlsStream();

    const CSslFacts& Facts() const { return m_Facts; }

    ssize_t Read(void* target, std::size_t size);
    // One record at most. A write that would block must be repeated with at
    // least the same bytes (from any address) before anything else is sent.
    ssize_t Write(const void* bytes, std::size_t size);
    bool WantsWrite() const { return m_WantsWrite; }
    // close_notify, once, best effort: a full socket or a gone peer loses it.
    void Shutdown();

    // A record's worth of room to gather plaintext in, per thread: every
    // write copies into it, so no connection holds one of its own.
    static char* Scratch();

  private:
    ssize_t Failed(int result);

    SSL* m_Ssl;
    CSslFacts m_Facts;
    bool m_WantsWrite = false;
    bool m_ShutDown = false;
};

}  // namespace Platform::Http
