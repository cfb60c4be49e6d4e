// One https connection's TLS handshake, bounded in time (the handshake wait)
// and in memory (its charge among the pending bytes, and the longest
// handshake message a client may send). Once it is done the socket and its
// session go to an ordinary connection of the layer, which reads and writes
// through the session from then on.
//
// The admission (Start's charge) runs on the I/O thread that accepted the
// socket, every later step on the handshake thread it was accepted into;
// only Close may come from elsewhere, and it is posted to that thread. The
// finished connection goes back to the accepting I/O thread.
#pragma once

#include <cstdint>
#include <memory>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Platform::Http {

class CConnectionHost;
class CTlsContext;

class CTlsHandshake : public std::enable_shared_from_this<CTlsHandshake> {
  public:
    // What one handshake is charged among the pending bytes: measured, what
    // OpenSSL holds for a handshake whose ClientHello is at the guard's bound
    // (the session, its record buffer and the message so far).
    static constexpr std::uint64_t kHandshakeCharge = std::uint64_t{72} << 10;

    // `socket` runs on a handshake thread; `home` is the I/O context the
    // connection is to run on.
    CTlsHandshake(CConnectionHost& host, const CTlsContext& context, boost::asio::ip::tcp::socket socket,
                  boost::asio::io_context& home);
    CTlsHandshake(const CTlsHandshake&) = delete;
    CTlsHandshake& operator=(const CTlsHandshake&) = delete;
    ~CTlsHandshake();

    // `local` is null when the listener's own address does not tell it. On
    // the accepting thread: what it charges counts before the next accept.
    void Start(const boost::asio::ip::tcp::endpoint* local, const boost::asio::ip::tcp::endpoint& remote);
    // Ends the handshake from any thread.
    void PostClose();

  private:
    void Begin();
    void Handshake();
    void AnswerPlainHttp();
    void Established();
    void Wait(bool write);
    void Refuse();
    void Release();
    void Close();

    CConnectionHost& m_Host;
    const CTlsContext& m_Context;
    boost::asio::ip::tcp::socket m_Socket;
    boost::asio::io_context& m_Home;
    boost::asio::steady_timer m_Timer;
    SSL* m_Ssl = nullptr;
    int m_Fd = -1;
    bool m_HasLocal = false;
    boost::asio::ip::tcp::endpoint m_Local;
    boost::asio::ip::tcp::endpoint m_Remote;
    bool m_Waiting = false;
    bool m_Charged = false;
    bool m_Done = false;  // handed over or closed
};

}  // namespace Platform::Http
