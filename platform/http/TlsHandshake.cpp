#include "platform/http/TlsHandshake.h"

#include <sys/socket.h>

#include <algorithm>

#include <openssl/err.h>

#include <boost/asio/post.hpp>

#include "platform/http/ConnectionHost.h"
#include "platform/http/HandshakeThreads.h"
#include "platform/http/TlsContext.h"
#include "platform/http/TlsSocketBio.h"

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

// A fatal illegal_parameter alert, as OpenSSL sends for a message longer
// than it takes: for a handshake message longer than the guard's bound.
constexpr unsigned char kTooLongAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x2F};

}  // namespace

CTlsHandshake::CTlsHandshake(CConnectionHost& host, const CTlsContext& context, boost::asio::ip::tcp::socket socket,
                             boost::asio::io_context& home)
    : m_Host(host), m_Context(context), m_Socket(std::move(socket)), m_Home(home), m_Timer(m_Socket.get_executor()) {}

CTlsHandshake::~CTlsHandshake() {
    if (m_Ssl != nullptr) SSL_free(m_Ssl);
}

void CTlsHandshake::Start(const boost::asio::ip::tcp::endpoint* local, const boost::asio::ip::tcp::endpoint& remote) {
    m_Remote = remote;
    // The connection asks the socket itself when the listener did not know.
    m_HasLocal = local != nullptr;
    if (m_HasLocal) m_Local = *local;
    // What a handshake holds counts with the unfinished heads; beyond their
    // limit the connection is refused, as a plain one would be.
    m_Charged = m_Host.ChargePending(kHandshakeCharge, false);
    boost::asio::post(m_Socket.get_executor(), [self = shared_from_this()] { self->Begin(); });
}

void CTlsHandshake::Begin() {
    // Closed already: the layer is ending.
    if (m_Done) return;
    boost::system::error_code error;
    m_Socket.non_blocking(true, error);
    m_Fd = m_Socket.native_handle();
    if (!m_Charged) return Refuse();
    if (!error) m_Ssl = SSL_new(m_Context.Context());
    BIO* bio = !error && m_Ssl != nullptr ? NewTlsSocketBio(m_Fd, m_Ssl) : nullptr;
    if (bio == nullptr) return Close();
    SSL_set_bio(m_Ssl, bio, bio);
    SSL_set_accept_state(m_Ssl);
    // A client that sends nothing, or trickles its ClientHello, is cut off
    // after the handshake's own time, or the header wait if that is shorter.
    const CHttpSettings& settings = m_Host.Settings();
    m_Timer.expires_after(std::min(settings.m_TlsHandshakeWait, settings.m_HeaderWait));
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
    // OpenSSL has sent its alert, if the failure has one; the guard's
    // refusal is not OpenSSL's, so its alert is sent here.
    bool plainHttp = ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST;
    ERR_clear_error();
    if (plainHttp) AnswerPlainHttp();
    if (HandshakeGuardRefused(SSL_get_rbio(m_Ssl))) {
        ssize_t ignored = ::send(m_Fd, kTooLongAlert, sizeof kTooLongAlert, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    Close();
}

// Beyond the limits a connection is refused at once: a reset, with nothing
// read from it.
void CTlsHandshake::Refuse() {
    linger hard{1, 0};
    ::setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void CTlsHandshake::Release() {
    if (m_Charged) m_Host.ReleasePending(kHandshakeCharge);
    m_Charged = false;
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
    EndHandshakeGuard(SSL_get_rbio(m_Ssl));
    // The connection charges what it holds itself.
    Release();
    CSslFacts facts = m_Context.Facts(m_Ssl);
    SSL* ssl = m_Ssl;
    m_Ssl = nullptr;
    // The wait that brought us here is over; the socket is the connection's,
    // on the I/O thread that accepted it.
    boost::asio::ip::tcp::socket socket = MoveSocket(m_Socket, m_Remote.protocol(), m_Home);
    // Its place passes to the connection. It leaves the handshakes first: the
    // I/O threads admit newcomers meanwhile, and a place counted twice while
    // the connection starts (and reads its first request) refused a newcomer
    // with the limit not reached.
    m_Host.HandshakeEnded(this);
    if (!socket.is_open()) {
        SSL_free(ssl);
        return;
    }
    m_Host.HandOver(std::move(socket), m_HasLocal ? &m_Local : nullptr, m_Remote, facts, ssl);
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
    Release();
    m_Host.HandshakeEnded(this);
}

}  // namespace Platform::Http
