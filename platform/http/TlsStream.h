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
    // The most plaintext one record carries.
    static constexpr std::size_t kRecord = 16384;
    // The most plaintext one write takes: its records go out in one send,
    // not a send each, and what the socket does not take of them waits in
    // the stream (at most this and the records' framing).
    static constexpr std::size_t kBatch = 16 * kRecord;

    // Takes `ssl`, handshake done, and the facts its requests carry.
    CTlsStream(SSL* ssl, const CSslFacts& facts);
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;
    ~CTlsStream();

    const CSslFacts& Facts() const { return m_Facts; }

    ssize_t Read(void* target, std::size_t size);
    // kBatch at most. A write that would block must be repeated with at
    // least the same bytes (from any address) before anything else is sent.
    // A write that counts its bytes as taken may still hold some of their
    // records (Pending), which the next write or Flush sends first.
    ssize_t Write(const void* bytes, std::size_t size);
    bool Pending() const;
    // The held records: 0 when all are sent, else -1 as Write answers.
    ssize_t Flush();
    bool WantsWrite() const { return m_WantsWrite; }
    // close_notify, once, best effort: a full socket or a gone peer loses it.
    void Shutdown();

    // A write's worth (kBatch) of room to gather plaintext in, per thread:
    // every write copies into it, so no connection holds one of its own.
    static char* Scratch();

  private:
    ssize_t Failed(int result);
    // -1 with errno for what FlushTlsLeft or EndTlsBatch answered.
    ssize_t Blocked(int flushed);

    SSL* m_Ssl;
    CSslFacts m_Facts;
    bool m_WantsWrite = false;
    bool m_ShutDown = false;
};

}  // namespace Platform::Http
