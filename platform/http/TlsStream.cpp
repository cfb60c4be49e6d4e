#include "platform/http/TlsStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <openssl/err.h>

#include "platform/http/TlsSocketBio.h"

namespace Platform::Http {

CTlsStream::CTlsStream(SSL* ssl, const CSslFacts& facts) : m_Ssl(ssl), m_Facts(facts) {
    // A write that would block is repeated from wherever the connection then
    // holds the bytes, and a record at a time.
    SSL_set_mode(m_Ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

CTlsStream::~CTlsStream() {
    SSL_free(m_Ssl);
}

ssize_t CTlsStream::Failed(int result) {
    int error = SSL_get_error(m_Ssl, result);
    // The error queue is the thread's, shared by every connection it serves.
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_WANT_READ:
            m_WantsWrite = false;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            m_WantsWrite = true;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;  // close_notify, or (unexpected EOF is ignored) the TCP end
        case SSL_ERROR_SYSCALL:
            if (errno == 0) return 0;
            [[fallthrough]];
        default:
            // A reset, a bad record, a renegotiation attempt. A session
            // after a fatal error must not be shut down.
            m_ShutDown = true;
            errno = ECONNRESET;
            return -1;
    }
}

ssize_t CTlsStream::Read(void* target, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    int count = SSL_read(m_Ssl, target, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (count > 0) return count;
    return Failed(count);
}

ssize_t CTlsStream::Blocked(int flushed) {
    if (flushed == 0) {
        m_WantsWrite = true;
        errno = EAGAIN;
    } else {
        m_ShutDown = true;
        errno = ECONNRESET;
    }
    return -1;
}

// Record by record into one batch, sent once: a large response costs a send
// per kBatch, not per record.
ssize_t CTlsStream::Write(const void* bytes, std::size_t size) {
    ERR_clear_error();
    BIO* bio = SSL_get_wbio(m_Ssl);
    if (int flushed = FlushTlsLeft(bio); flushed <= 0) return Blocked(flushed);
    size = std::min(size, kBatch);
    const auto* plain = static_cast<const char*>(bytes);
    std::size_t done = 0;
    ssize_t failure = 0;
    BeginTlsBatch(bio);
    while (done < size) {
        errno = 0;
        int count = SSL_write(m_Ssl, plain + done, static_cast<int>(std::min(size - done, kRecord)));
        if (count <= 0) {
            failure = Failed(count);
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    // A failed send shows in the next write or flush: the batch is kept.
    int error = errno;
    static_cast<void>(EndTlsBatch(bio));
    errno = error;
    return done > 0 ? static_cast<ssize_t>(done) : failure;
}

bool CTlsStream::Pending() const {
    return TlsLeftPending(SSL_get_wbio(m_Ssl));
}

ssize_t CTlsStream::Flush() {
    if (int flushed = FlushTlsLeft(SSL_get_wbio(m_Ssl)); flushed <= 0) return Blocked(flushed);
    return 0;
}

void CTlsStream::Shutdown() {
    if (m_ShutDown) return;
    m_ShutDown = true;
    ERR_clear_error();
    SSL_shutdown(m_Ssl);
    ERR_clear_error();
}

char* CTlsStream::Scratch() {
    thread_local std::unique_ptr<char[]> t_Plain(new char[kBatch]);
    return t_Plain.get();
}

}  // namespace Platform::Http
