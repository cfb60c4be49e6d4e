// The layer's limits and timeouts, read once from the environment when the
// layer starts (TESSALOOM_HTTP_*). Defaults follow the component we stand in for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform::Http {

struct CHttpSettings {
    // One header line (name, colon and value) and the request line's target.
    std::size_t m_MaxFieldBytes = 65536;
    // Request line and all header lines together; Kerberos tokens need room.
    std::size_t m_MaxHeadBytes = 131072;
    // Header lines of one request; no client sends more, and the limit keeps
    // the cost of grouping them small whatever their names.
    std::size_t m_MaxHeaderLines = 500;
    // Requests waiting for HttpReceiveHttpRequest; beyond it: 503 and close.
    std::size_t m_QueueLength = 1000;
    std::chrono::milliseconds m_HeaderWait{120000};
    // From accept to a finished TLS handshake (or the header wait, when that
    // is shorter): a handshake needs a round trip or two, and holds far more
    // memory than a head while it waits.
    std::chrono::milliseconds m_TlsHandshakeWait{5000};
    std::chrono::milliseconds m_IdleConnection{120000};
    std::chrono::milliseconds m_EntityBody{120000};
    // Bytes per second a client must take a response at once the layer holds it.
    std::uint64_t m_MinSendRate = 150;
    // Unread request body the layer reads and discards to keep a connection;
    // a longer rest closes the connection after the response.
    std::uint64_t m_DrainBytes = 1048576;
    // A request body up to this size is read by the layer before the request
    // is queued (of a longer one, this much), so that no application thread
    // waits for a body that has not arrived.
    std::uint64_t m_BodyReadAhead = 1048576;
    // Bytes per second a request body must arrive at, after the grace time,
    // over a sliding window as long as the grace time.
    std::uint64_t m_MinReceiveRate = 500;
    std::chrono::milliseconds m_ReceiveGrace{5000};
    // Requests handed over before their body has arrived, all connections
    // together: each may hold an application thread while its body comes,
    // so they are kept well under the threads (the default: a quarter of the
    // processors, which the application's pool follows, and at least one).
    std::size_t m_MaxUnfinishedBodies = 1;
    // Connections at once; more are refused as they arrive.
    std::size_t m_MaxConnections = 16384;
    // What all unfinished heads and bodies read ahead may hold together;
    // beyond it new connections are refused and growing requests get 503.
    std::uint64_t m_MaxPendingBytes = 128u << 20;
    unsigned m_IoThreads = 4;
    // Threads that run TLS handshakes (the server's signature above all):
    // one per processor the process may run on.
    unsigned m_TlsHandshakeThreads = 4;
    // Threads that only carry on the flush of a long file rest, so that
    // several downloads send on several processors while the I/O threads
    // stay few for the small requests; 0: the connection's I/O thread sends.
    unsigned m_BulkThreads = 0;
    // How long a closing connection keeps reading what the client sends,
    // so that the client sees the response rather than a reset.
    std::chrono::milliseconds m_LingerTime{2000};
    // The certificate of every https port (PEM, leaf first, then its chain)
    // and its key (PEM, readable by its owner only). Empty: not set.
    std::string m_TlsCertFile;
    std::string m_TlsKeyFile;

    // HTTP/2 on https ports, chosen by ALPN when the client offers it.
    bool m_Http2 = true;
    // Streams a client may have open on one connection, as common servers
    // allow; each open stream is at most one request in the queue.
    std::uint32_t m_Http2MaxStreams = 100;
    // CONTINUATION frames after one HEADERS frame; a longer block ends the
    // connection (the 2024 CONTINUATION floods).
    std::size_t m_Http2MaxContinuations = 8;
    // Streams a client may reset (or have reset) in a burst, and the rate
    // the burst refills at per second (rapid reset); beyond it the
    // connection ends.
    std::uint64_t m_Http2ResetBurst = 1000;
    std::uint64_t m_Http2ResetRate = 33;
    // Acknowledgements (SETTINGS, PING) queued for a client that does not
    // read them, and entries in one SETTINGS frame: floods end the connection.
    std::size_t m_Http2MaxOutboundAck = 1000;
    std::size_t m_Http2MaxSettings = 32;
    // The HPACK dynamic table either side may keep for one connection.
    std::uint32_t m_Http2HeaderTableBytes = 4096;
    // What a client may send of one stream's body before the application
    // has read it: the layer holds no more. The connection's window is
    // given back as bodies arrive (streams in the queue must not hold it).
    std::uint32_t m_Http2StreamWindow = 65535;
    std::uint32_t m_Http2ConnectionWindow = 1u << 20;
};

// The defaults with every TESSALOOM_HTTP_* variable that is set. False, with
// a message naming the variable and its range in `problem`, when one of them
// is not a number in its range.
bool LoadSettings(CHttpSettings& settings, std::string& problem);

}  // namespace Platform::Http
