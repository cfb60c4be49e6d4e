// One listening socket: accepts connections and gives them to the layer.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/ThreadSafety.h"
#include "platform/WinTypes.h"

namespace Platform::Http {

class CHandshakeThreads;
class CHttpLayer;

class CListener : public std::enable_shared_from_this<CListener> {
  public:
    // `handshakes`: for an https port, whose connections begin with a TLS
    // handshake on one of these threads (null for http). It outlives the
    // listener's accepts.
    CListener(CHttpLayer& layer, CHandshakeThreads* handshakes);

    // Binds and listens. ERROR_SHARING_VIOLATION when the address is taken,
    // ERROR_ACCESS_DENIED for a port the process may not bind.
    DWORD Open(const boost::asio::ip::tcp::endpoint& endpoint) EXCLUDES(m_Mutex);
    void Close() EXCLUDES(m_Mutex);

  private:
    // Every I/O thread accepts from a listening socket of its own (one
    // SO_REUSEPORT group), and a connection stays with the thread that
    // accepted it: one accepting thread was the limit for clients that
    // connect per request, and one socket shared by all woke every thread
    // for each connection. An acceptor's socket and timer are used under the
    // listener's mutex, which closes them; its peer belongs to the accept in
    // progress, read by that accept's handler alone.
    struct CAcceptor {
        explicit CAcceptor(boost::asio::io_context& io) : m_Io(io), m_Acceptor(io), m_Retry(io) {}
        boost::asio::io_context& m_Io;
        boost::asio::ip::tcp::acceptor m_Acceptor;
        boost::asio::steady_timer m_Retry;
        boost::asio::ip::tcp::endpoint m_Peer;  // of the accept in progress
    };

    void Accept(CAcceptor& acceptor) REQUIRES(m_Mutex);
    void CloseAll() REQUIRES(m_Mutex);

    CHttpLayer& m_Layer;
    CHandshakeThreads* const m_Handshakes;
    Tessaloom::CMutex m_Mutex;
    std::vector<std::unique_ptr<CAcceptor>> m_Acceptors GUARDED_BY(m_Mutex);
    bool m_Closed GUARDED_BY(m_Mutex) = false;
    // The local address of every connection, when the listener is bound to
    // one address. Not guarded: written by Open before it starts the first
    // accept, and read only by accept handlers after that.
    std::optional<boost::asio::ip::tcp::endpoint> m_Local;
};

}  // namespace Platform::Http
