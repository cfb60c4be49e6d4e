// The layer's limits and timeouts, read once from the environment when the
// layer starts (TESSALOOM_HTTP_*). Defaults follow the component we stand in for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Platform::Http {

struct CHttpSettings {
    // One header line (name, colon and value) and the request line's target.
    std::size_t m_MaxFieldBytes = 65536;
    // Request line and all header lines together; Kerberos tokens need room.
    std::size_t m_MaxHeadBytes = 131072;
    // Requests waiting for HttpReceiveHttpRequest; beyond it: 503 and close.
    std::size_t m_QueueLength = 1000;
    std::chrono::milliseconds m_HeaderWait{120000};
    std::chrono::milliseconds m_IdleConnection{120000};
    std::chrono::milliseconds m_EntityBody{120000};
    // Bytes per second a client must take a response at once the layer holds it.
    std::uint64_t m_MinSendRate = 150;
    // Unread request body the layer reads and discards to keep a connection;
    // a longer rest closes the connection after the response.
    std::uint64_t m_DrainBytes = 1048576;
    unsigned m_IoThreads = 4;
    // How long a closing connection keeps reading what the client still sends,
    // so that the client sees the response rather than a reset.
    std::chrono::milliseconds m_LingerTime{2000};
};

CHttpSettings LoadSettings();

}  // namespace Platform::Http
