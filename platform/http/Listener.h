// One listening socket: accepts connections and gives them to the layer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/WinTypes.h"

namespace Platform::Http {

class CHttpLayer;

class CListener : public std::enable_shared_from_this<CListener> {
  public:
    explicit CListener(CHttpLayer& layer);

    // Binds and listens. ERROR_SHARING_VIOLATION when the address is taken,
    // ERROR_ACCESS_DENIED for a port the process may not bind.
    DWORD Open(const boost::asio::ip::tcp::endpoint& endpoint);
    void Close();

  private:
    void Accept();

    CHttpLayer& m_Layer;
    std::mutex m_Mutex;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    boost::asio::steady_timer m_Retry;
    bool m_Closed = false;
    // The local address of every connection, when the listener is bound to
    // one address; the peer of the accept in progress (one at a time).
    std::optional<boost::asio::ip::tcp::endpoint> m_Local;
    boost::asio::ip::tcp::endpoint m_Peer;
};

}  // namespace Platform::Http
