/*
 * Ends TLS on an accepted socket and shuttles the plaintext through a Unix socket pair to a
 * connection handed to CHttpLayer. Start creates the session and drives Handshake, which is
 * repeated on socket readiness until Established builds the pair. From then on Pump runs at each
 * wakeup, moves bytes and arms the waits it still needs. Pending waits own the relay through
 * shared_from_this, so a shared_ptr must hold it before Start. Failures, the timeout and the end
 * of both directions lead to Close, whose m_Closed flag turns late handlers into no-ops.
 */
#include "platform/http/TlsRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <openssl/err.h>

#include <boost/asio/post.hpp>

#include "platform/http/HttpLayer.h"
#include "platform/http/TlsContext.h"

namespace Platform::Http {

namespace {

// One TLS record's plaintext.
constexpr std::size_t kRelayBuffer = 16384;

// What a client that speaks plain HTTP to an https port is told, in plain HTTP.
constexpr char kPlainHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 57\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This port speaks https: use an https:// URL to reach it.\n";

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

CTlsRelay::CTlsRelay(CHttpLayer& layer, const CTlsContext& context, boost::asio::ip::tcp::socket socket)
    : m_Layer(layer),
      m_Context(context),
      m_Socket(std::move(socket)),
      m_Pair(m_Socket.get_executor()),
      m_Timer(m_Socket.get_executor()) {}

// Close leaves the session alone, so it lasts until the last pending handler drops its reference.
// SSL_set_fd only lends the descriptor: SSL_free does not close it, m_Socket does.
CTlsRelay::~CTlsRelay() {
    if (m_Ssl != nullptr) SSL_free(m_Ssl);
}

void CTlsRelay::Start(const boost::asio::ip::tcp::endpoint* local, const boost::asio::ip::tcp::endpoint& remote) {
    boost::system::error_code error;
    m_Socket.non_blocking(true, error);
    m_Fd = m_Socket.native_handle();
    m_Remote = remote;
    m_Local = local != nullptr ? *local : m_Socket.local_endpoint(error);
    if (!error) m_Ssl = SSL_new(m_Context.Context());
    if (error || m_Ssl == nullptr || SSL_set_fd(m_Ssl, m_Fd) != 1) return Close();
    SSL_set_accept_state(m_Ssl);
    // A client that sends nothing, or trickles its ClientHello, is cut off
    // like a slow request head.
    m_Timer.expires_after(m_Layer.Settings().m_HeaderWait);
    m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        // Cancelling cannot recall a handler already queued without an error. The m_Established
        // test keeps a timer that expires just as the handshake ends from closing a live
        // connection.
        if (!error && !self->m_Established) self->Close();
    });
    Handshake();
}

void CTlsRelay::PostClose() {
    boost::asio::post(m_Socket.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void CTlsRelay::Handshake() {
    if (m_Closed) return;
    // SSL_get_error also looks at the thread's error queue, so an entry left there by another
    // session could make a mere WANT_READ look fatal.
    ERR_clear_error();
    int result = SSL_do_handshake(m_Ssl);
    if (result == 1) return Established();
    switch (SSL_get_error(m_Ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return WaitTcp(false);
        case SSL_ERROR_WANT_WRITE:
            return WaitTcp(true);
        default:
            break;
    }
    // OpenSSL has sent its alert, if the failure has one.
    bool plainHttp = ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST;
    ERR_clear_error();
    if (plainHttp) AnswerPlainHttp();
    Close();
}

// Best effort: the answer is small enough for any socket buffer.
void CTlsRelay::AnswerPlainHttp() {
    ssize_t ignored = ::send(m_Fd, kPlainHttpAnswer, sizeof kPlainHttpAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    ::shutdown(m_Fd, SHUT_WR);
}

void CTlsRelay::Established() {
    m_Established = true;
    m_Timer.cancel();
    int pair[2];
    // The relay keeps pair[0] and the connection gets pair[1]. A raw descriptor has no owner until
    // its assign succeeds, so the failure paths below close by hand just those not yet taken over.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return Close();
    boost::system::error_code error;
    m_Pair.assign(boost::asio::local::stream_protocol(), pair[0], error);
    if (error) {
        ::close(pair[0]);
        ::close(pair[1]);
        return Close();
    }
    m_PairFd = pair[0];
    // The connection's end is an ordinary socket to it, with the addresses of
    // the TLS connection.
    boost::asio::ip::tcp::socket inner(m_Socket.get_executor());
    // The descriptor is a Unix socket, and the client's protocol is only a label for asio. It
    // cannot supply the TCP addresses, so Accepted receives them separately.
    inner.assign(m_Remote.protocol(), pair[1], error);
    if (error) {
        ::close(pair[1]);
        return Close();
    }
    CSslFacts facts = m_Context.Facts(m_Ssl);
    m_Layer.Accepted(std::move(inner), &m_Local, m_Remote, &facts);
    // The first request may have arrived with the last handshake bytes and already sit inside
    // OpenSSL, where no socket wait would report it, so pumping starts at once.
    Pump();
}

// Moves whatever can move in both directions, then waits for what blocks.
void CTlsRelay::Pump() {
    if (m_Closed) return;
    bool tcpRead = false, tcpWrite = false, pairRead = false, pairWrite = false;
    // A pass that made progress is followed by another, so waits are armed only for what blocked
    // in the last one. For 100 bytes from the client, the first pass reads and sends them; the
    // second meets WANT_READ and EAGAIN and leaves tcpRead and pairRead set.
    for (bool progress = true; progress;) {
        progress = false;
        tcpRead = tcpWrite = pairRead = pairWrite = false;

        // Client to connection.
        if (m_InBegin == m_InEnd && !m_ClientEnded) {
            if (!m_In) m_In.reset(new char[kRelayBuffer]);
            ERR_clear_error();
            int count = SSL_read(m_Ssl, m_In.get(), static_cast<int>(kRelayBuffer));
            if (count > 0) {
                m_InBegin = 0;
                m_InEnd = static_cast<std::size_t>(count);
                progress = true;
            } else {
                int error = SSL_get_error(m_Ssl, count);
                if (error == SSL_ERROR_WANT_READ) {
                    tcpRead = true;
                } else if (error == SSL_ERROR_WANT_WRITE) {
                    tcpWrite = true;
                } else if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
                    m_ClientEnded = true;
                    progress = true;
                } else {
                    // A reset, a bad record, a renegotiation attempt.
                    ERR_clear_error();
                    return Close();
                }
            }
        }
        if (m_InBegin < m_InEnd) {
            ssize_t sent = ::send(m_PairFd, m_In.get() + m_InBegin, m_InEnd - m_InBegin, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                m_InBegin += static_cast<std::size_t>(sent);
                progress = true;
            } else if (sent < 0 && WouldBlock(errno)) {
                pairWrite = true;
            } else if (!(sent < 0 && errno == EINTR)) {
                return Close();  // the connection has ended
            }
        }
        // The end is passed on only after the buffer has drained, or the connection would lose the
        // tail. Just the sending side is shut, so the response can still come back.
        if (m_ClientEnded && m_InBegin == m_InEnd && !m_PairShut) {
            ::shutdown(m_PairFd, SHUT_WR);
            m_PairShut = true;
        }

        // Connection to client.
        if (m_OutBegin == m_OutEnd && !m_ServerEnded) {
            if (!m_Out) m_Out.reset(new char[kRelayBuffer]);
            ssize_t count = ::recv(m_PairFd, m_Out.get(), kRelayBuffer, MSG_DONTWAIT);
            if (count > 0) {
                m_OutBegin = 0;
                m_OutEnd = static_cast<std::size_t>(count);
                progress = true;
            } else if (count == 0) {
                m_ServerEnded = true;
                progress = true;
            } else if (WouldBlock(errno)) {
                pairRead = true;
            } else if (errno != EINTR) {
                return Close();
            }
        }
        if (m_OutBegin < m_OutEnd) {
            ERR_clear_error();
            // After a blocked write OpenSSL expects the same bytes again. The buffer and both
            // offsets stay put until a write succeeds, so the next Pump repeats the call exactly.
            int count = SSL_write(m_Ssl, m_Out.get() + m_OutBegin, static_cast<int>(m_OutEnd - m_OutBegin));
            if (count > 0) {
                m_OutBegin += static_cast<std::size_t>(count);
                progress = true;
            } else {
                int error = SSL_get_error(m_Ssl, count);
                if (error == SSL_ERROR_WANT_WRITE) {
                    tcpWrite = true;
                } else if (error == SSL_ERROR_WANT_READ) {
                    tcpRead = true;
                } else {
                    ERR_clear_error();
                    return Close();
                }
            }
        }
        if (m_ServerEnded && m_OutBegin == m_OutEnd && !m_NotifySent) {
            ERR_clear_error();
            int result = SSL_shutdown(m_Ssl);
            // A result of 0 means close_notify went out but the client's has not arrived, which is
            // enough here. Only WANT_WRITE leaves m_NotifySent unset, so that a later Pump tries
            // again.
            if (result < 0 && SSL_get_error(m_Ssl, result) == SSL_ERROR_WANT_WRITE) {
                tcpWrite = true;
            } else {
                ERR_clear_error();
                m_NotifySent = true;
                ::shutdown(m_Fd, SHUT_WR);
                progress = true;
            }
        }
    }
    // Both directions are over.
    if (m_NotifySent && m_PairShut) return Close();
    // An idle connection holds no buffer of its own.
    if (m_InBegin == m_InEnd) m_In.reset();
    if (m_OutBegin == m_OutEnd) m_Out.reset();
    if (tcpRead) WaitTcp(false);
    if (tcpWrite) WaitTcp(true);
    if (pairRead) WaitPair(false);
    if (pairWrite) WaitPair(true);
}

void CTlsRelay::WaitTcp(bool write) {
    // Pump asks for its waits on each run; one flag per kind of readiness keeps duplicates from
    // stacking up. The handler clears it first so that Pump can arm the next wait.
    bool& waiting = write ? m_TcpWriteWait : m_TcpReadWait;
    if (waiting || m_Closed) return;
    waiting = true;
    m_Socket.async_wait(write ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
                        [self = shared_from_this(), write](const boost::system::error_code& error) {
                            (write ? self->m_TcpWriteWait : self->m_TcpReadWait) = false;
                            if (self->m_Closed) return;
                            if (error) return self->Close();
                            if (self->m_Established)
                                self->Pump();
                            else
                                self->Handshake();
                        });
}

void CTlsRelay::WaitPair(bool write) {
    bool& waiting = write ? m_PairWriteWait : m_PairReadWait;
    if (waiting || m_Closed) return;
    waiting = true;
    m_Pair.async_wait(write ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
                      [self = shared_from_this(), write](const boost::system::error_code& error) {
                          (write ? self->m_PairWriteWait : self->m_PairReadWait) = false;
                          if (self->m_Closed) return;
                          if (error) return self->Close();
                          self->Pump();
                      });
}

void CTlsRelay::Close() {
    if (m_Closed) return;
    // Set before the sockets are closed, so handlers aborted by that find it and return, and
    // RelayEnded is called once.
    m_Closed = true;
    boost::system::error_code ignored;
    m_Timer.cancel();
    m_Socket.close(ignored);
    m_Pair.close(ignored);
    m_Layer.RelayEnded(this);
}

}  // namespace Platform::Http
