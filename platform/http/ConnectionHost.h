// What a connection and a TLS handshake need from the layer that owns them,
// and no more: the settings, the layer-wide charges and counts, the deadline
// sweeps, routing, the hand-over of a finished handshake, the slots for
// unfinished bodies, and the end of either. CHttpLayer is the one host; a
// connection or handshake never sees its registrations, queues or threads.
//
// Every call may come from any of the layer's threads. All but HandOver may
// be made under the caller's own connection lock: they take no connection's
// lock (HandOver starts a connection, and may close idle ones to make room).
#pragma once

#include <cstdint>
#include <memory>

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/HttpApi.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/HttpSettings.h"

// OpenSSL's session type, SSL.
struct ssl_st;

namespace Platform::Http {

class CConnection;
class CRequestCarrier;
class CDeadlineSweep;
class CRequestQueue;
class CTlsHandshake;
struct CCookedUrl;
struct CSslFacts;

struct CRouteResult {
    EErrorPage m_Page = EErrorPage::None;  // None: routed to m_Queue
    CRequestQueue* m_Queue = nullptr;
    HTTP_URL_CONTEXT m_Context = 0;
};

class CConnectionHost {
  public:
    // Fixed for the host's life.
    virtual const CHttpSettings& Settings() const = 0;

    // The memory of unfinished heads, bodies read ahead and handshakes, all
    // connections together. False (nothing charged) when `bytes` more would
    // pass the limit, unless `force`.
    virtual bool ChargePending(std::uint64_t bytes, bool force) = 0;
    virtual void ReleasePending(std::uint64_t bytes) = 0;
    // Requests handed to the application and not yet answered, all
    // connections together: while there are any, they may be waiting for an
    // application thread that is busy sending.
    virtual void CountUnanswered(bool more) = 0;
    virtual bool AnyUnanswered() const = 0;

    // The deadlines of the connections whose socket runs on `executor`'s I/O
    // context: one sweep per I/O thread, living as long as the host.
    virtual CDeadlineSweep& SweepFor(const boost::asio::any_io_executor& executor) = 0;
    // The I/O context of a bulk thread, for the flush of a long file rest:
    // the one with the fewest such flushes, or null when there are no bulk
    // threads. Each context taken is given back once its flush ends.
    virtual boost::asio::io_context* TakeBulkContext() = 0;
    virtual void GiveBulkContext(boost::asio::io_context& context) = 0;
    // Where a request goes, and a 503 when its group has no live queue.
    virtual CRouteResult Route(const CCookedUrl& url, const sockaddr& local, std::uint16_t localPort) const = 0;
    // A request id unique in the host's life, for the connection in `slot`.
    virtual HTTP_REQUEST_ID NewRequestId(std::uint32_t slot) = 0;

    // One of the slots for unfinished bodies (CBodySlots): Take, with `wait`
    // in line for one when none is free; Give one back; Forget a connection
    // in line that ends.
    virtual bool TakeBodySlot(const std::shared_ptr<CConnection>& connection, bool wait) = 0;
    virtual void GiveBodySlot() = 0;
    virtual void ForgetBodySlot(const CConnection* connection) = 0;

    // A handshake is done: the socket and its session (which the connection
    // then owns) become a connection of the host.
    virtual void HandOver(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint* local,
                          const boost::asio::ip::tcp::endpoint& remote, const CSslFacts& ssl, ssl_st* session) = 0;
    // A handshake has handed over or closed: the host lets it go.
    virtual void HandshakeEnded(CTlsHandshake* handshake) = 0;
    // A connection has ended: its slot is free.
    virtual void ConnectionEnded(std::uint32_t slot, const CRequestCarrier* connection) = 0;

  protected:
    CConnectionHost() = default;
    CConnectionHost(const CConnectionHost&) = delete;
    CConnectionHost& operator=(const CConnectionHost&) = delete;
    ~CConnectionHost() = default;
};

}  // namespace Platform::Http
