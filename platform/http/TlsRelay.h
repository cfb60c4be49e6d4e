// One https connection: the TLS handshake, bounded by the header wait, then
// the plaintext relayed between the TLS socket and one end of a socket pair
// whose other end is an ordinary connection of the layer. The connection's
// reads, writes, sendfile and waits therefore work unchanged over TLS, and
// the http path pays nothing for it.
//
// Every step runs on the I/O thread that accepted the socket; only Close may
// come from elsewhere, and it is posted to that thread.
#pragma once

#include <cstddef>
#include <memory>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Platform::Http {

class CHttpLayer;
class CTlsContext;

class CTlsRelay : public std::enable_shared_from_this<CTlsRelay> {
  public:
    CTlsRelay(CHttpLayer& layer, const CTlsContext& context, boost::asio::ip::tcp::socket socket);
    CTlsRelay(const CTlsRelay&) = delete;
    CTlsRelay& operator=(const CTlsRelay&) = delete;
    ~CTlsRelay();

    // `local` is null when the listener's own address does not tell it.
    void Start(const boost::asio::ip::tcp::endpoint* local, const boost::asio::ip::tcp::endpoint& remote);
    // Ends the connection from any thread.
    void PostClose();

  private:
    void Handshake();
    void AnswerPlainHttp();
    void Established();
    void Pump();
    void WaitTcp(bool write);
    void WaitPair(bool write);
    void Close();

    CHttpLayer& m_Layer;
    const CTlsContext& m_Context;
    boost::asio::ip::tcp::socket m_Socket;
    boost::asio::local::stream_protocol::socket m_Pair;
    boost::asio::steady_timer m_Timer;
    SSL* m_Ssl = nullptr;
    int m_Fd = -1;
    int m_PairFd = -1;
    boost::asio::ip::tcp::endpoint m_Local;
    boost::asio::ip::tcp::endpoint m_Remote;

    // Client to server: [m_InBegin, m_InEnd) of m_In waits for the pair.
    // Both buffers exist only while bytes are on their way.
    std::unique_ptr<char[]> m_In;
    std::size_t m_InBegin = 0;
    std::size_t m_InEnd = 0;
    // Server to client: [m_OutBegin, m_OutEnd) of m_Out waits for SSL_write.
    std::unique_ptr<char[]> m_Out;
    std::size_t m_OutBegin = 0;
    std::size_t m_OutEnd = 0;
    bool m_ClientEnded = false;  // close_notify or end of stream from the client
    bool m_PairShut = false;     // that end passed on to the connection
    bool m_ServerEnded = false;  // the connection closed its sending side
    bool m_NotifySent = false;   // close_notify sent, write side shut
    bool m_TcpReadWait = false;
    bool m_TcpWriteWait = false;
    bool m_PairReadWait = false;
    bool m_PairWriteWait = false;
    bool m_Established = false;
    bool m_Closed = false;
};

}  // namespace Platform::Http
