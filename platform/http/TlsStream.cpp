#include "platform/http/TlsStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/err.h>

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

ssize_t CTlsStream::Write(const void* bytes, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    int count = SSL_write(m_Ssl, bytes, static_cast<int>(std::min(size, kRecord)));
    if (count > 0) return count;
    return Failed(count);
}

void CTlsStream::Shutdown() {
    if (m_ShutDown) return;
    m_ShutDown = true;
    ERR_clear_error();
    SSL_shutdown(m_Ssl);
    ERR_clear_error();
}

char* CTlsStream::Scratch() {
    thread_local char t_Record[kRecord];
    return t_Record;
}

}  // namespace Platform::Http
