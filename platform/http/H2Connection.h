// One HTTP/2 connection over TLS: its socket, its TLS session and its
// nghttp2 session, which does the framing, HPACK and flow control. Each
// stream is one request on the request queues, as an HTTP/1.1 connection's
// requests are (CH2Stream); the application reaches a stream by request id,
// whose low bits name this connection's slot as they do for HTTP/1.1.
//
// Who touches what: nghttp2 is not thread-safe, so the session, the socket
// and every stream are guarded by the connection's one mutex. The I/O thread
// reads, feeds what it read to the session and writes what the session
// produces; an application thread's send hands its bytes to its stream,
// under the same lock, and has the I/O thread write what the session then
// has to send, together with the other streams' responses.
// Two waits of an application thread release the mutex: for body bytes
// (ReceiveBody), and for the connection's copies of unsent bodies to fall
// below their bound (the same 256 KiB as an HTTP/1.1 connection's).
// Stream flow control is the client's back-pressure on both: a body is
// given back to its stream's window only as the application reads it (the
// connection's window as it arrives, so queued streams cannot hold it).
//
// The files: H2Connection.cpp has the life and the transport (reads, writes,
// the timer, the end); H2Receive.cpp the session's callbacks for what the
// client sends and the requests they make; H2Send.cpp the application's
// operations and the response bodies' data source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <nghttp2/nghttp2.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/HttpApi.h"
#include "platform/ThreadSafety.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/H2Stream.h"
#include "platform/http/RequestCarrier.h"
#include "platform/http/SocketAddress.h"

namespace Platform::Http {

class CConnectionHost;
class CTlsStream;

class CH2Connection final : public CRequestCarrier, public std::enable_shared_from_this<CH2Connection> {
  public:
    CH2Connection(CConnectionHost& host, boost::asio::ip::tcp::socket socket, std::unique_ptr<CTlsStream> tls);
    CH2Connection(const CH2Connection&) = delete;
    CH2Connection& operator=(const CH2Connection&) = delete;
    ~CH2Connection();

    // Sends the server's SETTINGS and begins reading; the connection lives
    // in `slot`. As CConnection::Start.
    void Start(std::uint32_t slot, HTTP_CONNECTION_ID id, const boost::asio::ip::tcp::endpoint* local,
               const boost::asio::ip::tcp::endpoint& remote) EXCLUDES(m_Mutex);

    // The application's operations on one of its streams, found by `id`.
    ULONG Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                  ULONG* bytes) override EXCLUDES(m_Mutex);
    // The queue handed out the stream of `id`: it is delivered once.
    ULONG DeliverQueued(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                        ULONG* bytes) EXCLUDES(m_Mutex);
    ULONG ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                      ULONG* bytes) override EXCLUDES(m_Mutex);
    ULONG SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, const HTTP_RESPONSE& response,
                       ULONG* bytesSent) override EXCLUDES(m_Mutex);
    ULONG SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                   const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) override EXCLUDES(m_Mutex);

    // Resets the streams of `queue` the application has not answered.
    void Abandon(const CRequestQueue& queue) override EXCLUDES(m_Mutex);
    void Close() override EXCLUDES(m_Mutex);
    // With no stream open: GOAWAY, and the connection ends.
    bool CloseIfIdle() override EXCLUDES(m_Mutex);
    bool Delivering() override EXCLUDES(m_Mutex);

  private:
    using CClock = std::chrono::steady_clock;
    using CMutexLock = Tessaloom::CMutexLock;
    using CStreamPtr = std::shared_ptr<CH2Stream>;

    // nghttp2's callbacks, with the connection as their user data; they run
    // inside the session's calls, under the mutex.
    struct CCallbacks;
    friend struct CCallbacks;
    static void InstallCallbacks(nghttp2_session_callbacks* callbacks);

    // The session.
    bool CreateSession() REQUIRES(m_Mutex);
    // Reads what the socket has and feeds it to the session, then writes
    // what the session has to send; waits for the socket when it has nothing.
    void ReadMore() REQUIRES(m_Mutex);
    void OnReadable(const boost::system::error_code& error) EXCLUDES(m_Mutex);
    // Writes what the session has to send, as far as the socket takes it;
    // the rest waits for the socket on the I/O thread. Ends the connection
    // when the session is done (GOAWAY both ways, nothing left to send).
    void Flush() REQUIRES(m_Mutex);
    void OnWritable(const boost::system::error_code& error) EXCLUDES(m_Mutex);
    // The application threads' sends go out through the I/O thread, with
    // every other response that is ready by then: one flush, one write and
    // one record for many streams, where a write per response cost the
    // connection twice the processor time (h2load, 64 connections of 10
    // streams).
    void FlushSoon() REQUIRES(m_Mutex);
    // Dead at once, every stream with it; idempotent.
    void Abort() REQUIRES(m_Mutex);
    // GOAWAY, then the end once it is out.
    void GoAway(std::uint32_t error) REQUIRES(m_Mutex);
    // The connection's one timer: the idle time, the header wait, and the
    // body and send rates of each stream.
    void ArmTimer() REQUIRES(m_Mutex);
    void OnTimer(const boost::system::error_code& error) EXCLUDES(m_Mutex);
    void CheckStreams(CClock::time_point now) REQUIRES(m_Mutex);
    // Wakes every application thread that waits on the connection.
    void WakeWaiters() { m_Changed.notify_all(); }
    // The queues to wake once the lock is released.
    void WakeQueues() EXCLUDES(m_Mutex);

    // Receiving (H2Receive.cpp).
    int OnBeginHeaders(std::int32_t streamId) REQUIRES(m_Mutex);
    int OnHeader(CH2Stream& stream, std::string_view name, std::string_view value) REQUIRES(m_Mutex);
    int OnFrameReceived(const nghttp2_frame& frame) REQUIRES(m_Mutex);
    int OnData(std::int32_t streamId, const char* data, std::size_t length) REQUIRES(m_Mutex);
    int OnStreamClosed(std::int32_t streamId) REQUIRES(m_Mutex);
    int OnFrameSent(const nghttp2_frame& frame) REQUIRES(m_Mutex);
    // A complete head: routed and queued, or answered by the layer.
    void HeadComplete(CH2Stream& stream) REQUIRES(m_Mutex);
    EErrorPage BuildHead(CH2Stream& stream) REQUIRES(m_Mutex);
    void SendErrorPage(CH2Stream& stream, EErrorPage page) REQUIRES(m_Mutex);
    CH2Stream* StreamOf(std::int32_t streamId) REQUIRES(m_Mutex);
    // Body bytes the application has read, or that nobody will: back to the
    // client's windows, and out of the layer's charge.
    void Consume(CH2Stream& stream, std::size_t count) REQUIRES(m_Mutex);
    void Forget(CH2Stream& stream) REQUIRES(m_Mutex);
    void Reset(CH2Stream& stream, std::uint32_t error) REQUIRES(m_Mutex);
    void SetUnanswered(CH2Stream& stream, bool unanswered) REQUIRES(m_Mutex);

    // Sending (H2Send.cpp).
    CStreamPtr FindRequest(const CRequestQueue& queue, HTTP_REQUEST_ID id) REQUIRES(m_Mutex);
    ULONG DeliverStream(CH2Stream& stream, ULONG flags, void* buffer, ULONG length, ULONG* bytes) REQUIRES(m_Mutex);
    // Submits the response's HEADERS (and its data source when it has a body).
    ULONG SubmitResponse(CH2Stream& stream, const std::string& head, bool withBody) REQUIRES(m_Mutex);
    // Copies the pieces into the stream's output and has the session send
    // them. False when a file cannot be held.
    bool Enqueue(CH2Stream& stream, const std::vector<CBodyPiece>& pieces) REQUIRES(m_Mutex);
    // After a send: waits, unlocked, while the connection's copies are at
    // their bound. False when the stream or the connection ended meanwhile.
    bool AwaitRoom(CMutexLock& lock, const CStreamPtr& stream) REQUIRES(m_Mutex);
    void FinishResponse(CH2Stream& stream, ULONG flags) REQUIRES(m_Mutex);
    std::uint64_t Copied() const REQUIRES(m_Mutex);
    static ssize_t ReadData(nghttp2_session* session, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void* user);
    ssize_t ProduceData(CH2Stream& stream, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags)
        REQUIRES(m_Mutex);

    CConnectionHost& m_Host;
    Tessaloom::CMutex m_Mutex;
    std::condition_variable m_Changed;  // body bytes, room for output, a stream or the connection ended
    boost::asio::ip::tcp::socket m_Socket GUARDED_BY(m_Mutex);
    const boost::asio::ip::tcp::socket::executor_type m_Executor;
    std::unique_ptr<CTlsStream> m_Tls GUARDED_BY(m_Mutex);
    boost::asio::steady_timer m_Timer GUARDED_BY(m_Mutex);
    nghttp2_session* m_Session GUARDED_BY(m_Mutex) = nullptr;
    bool m_Dead GUARDED_BY(m_Mutex) = false;
    bool m_ReadPending GUARDED_BY(m_Mutex) = false;
    bool m_WritePending GUARDED_BY(m_Mutex) = false;
    bool m_GoingAway GUARDED_BY(m_Mutex) = false;
    bool m_FlushPosted GUARDED_BY(m_Mutex) = false;
    std::uint32_t m_Slot GUARDED_BY(m_Mutex) = 0;
    HTTP_CONNECTION_ID m_ConnectionId GUARDED_BY(m_Mutex) = 0;
    CSocketAddress m_Remote GUARDED_BY(m_Mutex) = {};
    socklen_t m_RemoteLength GUARDED_BY(m_Mutex) = 0;
    CSocketAddress m_Local GUARDED_BY(m_Mutex) = {};
    socklen_t m_LocalLength GUARDED_BY(m_Mutex) = 0;
    std::uint16_t m_LocalPort GUARDED_BY(m_Mutex) = 0;

    // What the session produced and the socket has not taken yet: written
    // again as it stands (TLS wants the same bytes), from m_PendingAt.
    std::string m_Pending GUARDED_BY(m_Mutex);
    std::size_t m_PendingAt GUARDED_BY(m_Mutex) = 0;
    CClock::time_point m_WrittenAt GUARDED_BY(m_Mutex);  // the socket last took bytes
    CClock::time_point m_IdleStart GUARDED_BY(m_Mutex);  // no stream open since

    std::map<std::int32_t, CStreamPtr> m_Streams GUARDED_BY(m_Mutex);
    std::unordered_map<HTTP_REQUEST_ID, CStreamPtr> m_Requests GUARDED_BY(m_Mutex);
    std::vector<CRequestQueue*> m_Wakes GUARDED_BY(m_Mutex);
    // The connection's entries in the request queues that no receiver has
    // taken yet. A stream the client resets at once leaves its entry there
    // until a receiver skips it, so a rapid reset would otherwise fill the
    // queue for every other client; a connection holds no more entries than
    // it may have streams open.
    std::size_t m_InQueue GUARDED_BY(m_Mutex) = 0;
};

}  // namespace Platform::Http
