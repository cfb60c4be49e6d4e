#include "platform/http/TlsHandshake.h"

#include <sys/socket.h>

#include <openssl/err.h>

#include <boost/asio/post.hpp>

#include "platform/http/HttpLayer.h"
#include "platform/http/TlsContext.h"

namespace Platform::Http {

namespace {

// What a client that speaks plain HTTP to an https port is told, in plain HTTP.
constexpr char kPlainHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 57\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This port speaks https: use an https:// URL to reach it.\n";

}  // namespace

CTlsHandshake::CTlsHandshake(CHttpLayer& layer, const CTlsContext& context, boost::asio::ip::tcp::socket socket)
    : m_Layer(layer), m_Context(context), m_Socket(std::move(socket)), m_Timer(m_Socket.get_executor()) {}

CTlsHandshake::~CTlsHandshake() {
    if (m_Ssl != nullptr) SSL_free(m_Ssl);
}

void CTlsHandshake::Start(const boost::asio::ip::tcp::endpoint* local, const boost::asio::ip::tcp::endpoint& remote) {
    boost::system::error_code error;
    m_Socket.non_blocking(true, error);
    m_Fd = m_Socket.native_handle();
    m_Remote = remote;
    // The connection asks the socket itself when the listener did not know.
    m_HasLocal = local != nullptr;
    if (m_HasLocal) m_Local = *local;
    if (!error) m_Ssl = SSL_new(m_Context.Context());
    if (error || m_Ssl == nullptr || SSL_set_fd(m_Ssl, m_Fd) != 1) return Close();
    SSL_set_accept_state(m_Ssl);
    // A client that sends nothing, or trickles its ClientHello, is cut off
    // like a slow request head.
    m_Timer.expires_after(m_Layer.Settings().m_HeaderWait);
    m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && !self->m_Done) self->Close();
    });
    Handshake();
}

void CTlsHandshake::PostClose() {
    boost::asio::post(m_Socket.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void CTlsHandshake::Handshake() {
    if (m_Done) return;
    ERR_clear_error();
    int result = SSL_do_handshake(m_Ssl);
    if (result == 1) return Established();
    switch (SSL_get_error(m_Ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return Wait(false);
        case SSL_ERROR_WANT_WRITE:
            return Wait(true);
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
void CTlsHandshake::AnswerPlainHttp() {
    ssize_t ignored = ::send(m_Fd, kPlainHttpAnswer, sizeof kPlainHttpAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    ::shutdown(m_Fd, SHUT_WR);
}

void CTlsHandshake::Established() {
    m_Done = true;
    m_Timer.cancel();
    CSslFacts facts = m_Context.Facts(m_Ssl);
    SSL* ssl = m_Ssl;
    m_Ssl = nullptr;
    // The wait that brought us here is over; the socket is the connection's.
    m_Layer.Accepted(std::move(m_Socket), m_HasLocal ? &m_Local : nullptr, m_Remote, &facts, ssl);
    m_Layer.HandshakeEnded(this);
}

void CTlsHandshake::Wait(bool write) {
    if (m_Waiting || m_Done) return;
    m_Waiting = true;
    m_Socket.async_wait(write ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& error) {
                            self->m_Waiting = false;
                            if (self->m_Done) return;
                            if (error) return self->Close();
                            self->Handshake();
                        });
}

void CTlsHandshake::Close() {
    if (m_Done) return;
    m_Done = true;
    boost::system::error_code ignored;
    m_Timer.cancel();
    m_Socket.close(ignored);
    m_Layer.HandshakeEnded(this);
}

}  // namespace Platform::Http
