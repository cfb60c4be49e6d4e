// One client connection and the request it carries: reads and parses heads
// on the I/O threads, hands each request to its queue, serves the application
// threads' receive and send calls for it, and keeps the connection alive,
// drains it or closes it afterwards.
//
// Who touches the socket: reads of heads, drains and closes run as Asio
// operations on the I/O threads; an application thread reads its request's
// body and writes its response directly with non-blocking calls, and hands
// what the socket would not take to the I/O threads. Everything is done under
// the connection's mutex, so there is never more than one reader or writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include "platform/HttpApi.h"
#include "platform/http/DeadlineSweep.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/Output.h"
#include "platform/http/RequestHead.h"
#include "platform/http/RequestParser.h"
#include "platform/http/RequestWriter.h"
#include "platform/http/ResponseHead.h"

namespace Platform::Http {

class CHttpLayer;
class CRequestQueue;
class CTlsStream;

// An accepted connection's address, IPv4 or IPv6: every connection holds
// two, and a sockaddr_storage would cost 128 bytes each.
union CSocketAddress {
    sockaddr m_Any;
    sockaddr_in m_V4;
    sockaddr_in6 m_V6;
};

class CConnection final : public std::enable_shared_from_this<CConnection>, private CSweepEntry {
  public:
    CConnection(CHttpLayer& layer, boost::asio::ip::tcp::socket socket);
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;
    ~CConnection();

    // Begins reading the first request; the connection lives in `slot`. The
    // addresses are those accept gave; `local` is null when the listener's
    // own address does not tell it (a wildcard).
    void Start(std::uint32_t slot, HTTP_CONNECTION_ID id, const boost::asio::ip::tcp::endpoint* local,
               const boost::asio::ip::tcp::endpoint& remote);

    // Before Start: the connection's handshake is done and it reads and
    // writes through `tls`; its requests are https and carry its facts.
    void SetSecure(std::unique_ptr<CTlsStream> tls);

    // The application's operations on this connection's request. Each checks
    // that `id` is the request the connection carries, for that queue.
    ULONG Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                  ULONG* bytes);
    ULONG ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                      ULONG* bytes);
    ULONG SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, const HTTP_RESPONSE& response,
                       ULONG* bytesSent);
    ULONG SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                   const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent);

    // Closes the connection if its request belongs to `queue` and has not
    // been answered (the queue is shutting down).
    void Abandon(const CRequestQueue& queue);
    // Ends the connection at once.
    void Close();
    // True while the layer still sends a response the application has finished.
    bool Delivering();

  private:
    enum class EPhase {
        Head,         // reading and parsing a request head
        Body,         // reading the body ahead, before the request is queued
        Queued,       // waiting in the request queue
        MoreData,     // handed out with ERROR_MORE_DATA, waiting to be fetched again
        Application,  // in the application's hands
        Finishing,    // answered; the layer still sends what it holds
        Draining,     // answered; reading and discarding the rest of the body
        Closing,      // sending a last response before closing
        Lingering,    // write side shut; reading what the client still sends
        Dead
    };
    using CClock = std::chrono::steady_clock;
    using CLock = std::unique_lock<std::mutex>;

    // Wakes the receiver for a request queued under the connection's lock
    // once that lock is released, so the receiver does not wake into it.
    class CWakeAfter {
      public:
        explicit CWakeAfter(CConnection& connection) : m_Connection(connection) {}
        CWakeAfter(const CWakeAfter&) = delete;
        CWakeAfter& operator=(const CWakeAfter&) = delete;
        ~CWakeAfter();

      private:
        CConnection& m_Connection;
    };

    std::shared_ptr<CConnection> Self() { return shared_from_this(); }
    char* Buffer() { return m_Buffer.get(); }

    // The transport: the socket itself, or the TLS session on it. Receive
    // answers like recv; ReadSome completes like the socket's async_read_some.
    ssize_t Receive(void* target, std::size_t size);
    void ReadSome(char* target, std::size_t size, bool body);
    void OnTlsReadable(const boost::system::error_code& error, char* target, std::size_t size, bool body);
    void FlushTls();

    // Reading and parsing.
    void StartRead();
    void AwaitRequest();
    void AwaitTlsRequest();
    void OnReadable(const boost::system::error_code& error);
    void OnRead(const boost::system::error_code& error, std::size_t count);
    void CheckClient();
    void ProcessHead();
    void HeadComplete();
    void Queue();
    bool MakeReadRoom(std::size_t keepFrom);
    void GrowForBody();
    void SendErrorPage(EErrorPage page);

    // The memory of the connection's buffers beyond an idle one, charged to
    // the layer's limit for unfinished requests.
    bool ChargeBuffers(std::size_t readCapacity, std::size_t bodyCapacity, bool force);
    void ReleaseCharges();

    // The body: from the buffer first, then from the socket.
    enum class EBody { Ok, Failed };  // Failed: m_BodyError says why
    EBody TakeBody(char* target, std::size_t capacity, std::size_t& taken);
    std::uint64_t BufferedBodyBytes() const;
    void Drain();
    // Reading ahead: the body (up to its bound) before the request is queued.
    void ReadAhead();
    void StartBodyRead();
    void OnBodyRead(const boost::system::error_code& error, std::size_t count);
    bool GrowStore(std::size_t target);
    void ReleaseStore();
    std::size_t Stored() const { return m_BodyStored - m_BodyTaken; }
    CClock::time_point ArrivalDeadline() const;

    // Sending.
    enum class EWait { Continue, HandOver, Dead };
    bool Transmit(const std::vector<CBodyPiece>& pieces, CLock* lock = nullptr);
    EWait AwaitWritable(CLock& lock, CClock::time_point since);
    bool Enqueue(const std::vector<CBodyPiece>& pieces, std::size_t index, std::uint64_t offset);
    void StartFlush();
    void ContinueFlush();
    void OnWritten(const boost::system::error_code& error, std::size_t count);
    void OnWritable(const boost::system::error_code& error);
    void OnDrained();
    bool Sending() const { return m_Flushing || !m_Output.Empty(); }
    ULONG CheckRequest(const CRequestQueue& queue, HTTP_REQUEST_ID id) const;
    bool MustCloseAfterResponse() const;
    void CompleteResponse();
    void AfterResponse();
    void NextRequest();

    // Ending.
    void CloseGracefully();
    void BeginLinger();
    void Abort(bool reset = false);

    // The one deadline, kept on the I/O thread's sweep and moved there
    // lazily: the sweep calls at the deadline or checks a later one, so
    // moving a deadline forward or clearing it costs nothing.
    void SetDeadline(CClock::time_point deadline);
    void SetLazyDeadline(CClock::time_point deadline);
    void ClearDeadline() { m_Deadline = CClock::time_point::max(); }
    std::shared_ptr<void> Hold() override { return weak_from_this().lock(); }
    void Expired() override;
    void SetUnanswered(bool unanswered);
    void ArmSendDeadline(std::uint64_t bytes);
    void CheckSendRate();

    CHttpLayer& m_Layer;
    boost::asio::ip::tcp::socket m_Socket;
    CDeadlineSweep& m_Sweep;
    int m_Fd = -1;
    std::uint32_t m_Slot = 0;
    HTTP_CONNECTION_ID m_ConnectionId = 0;
    CSocketAddress m_Remote{};
    socklen_t m_RemoteLength = 0;
    CSocketAddress m_Local{};
    socklen_t m_LocalLength = 0;
    std::uint16_t m_LocalPort = 0;
    std::unique_ptr<CTlsStream> m_Tls;  // https only: an http connection pays one pointer

    std::mutex m_Mutex;
    EPhase m_Phase = EPhase::Head;
    std::atomic<CRequestQueue*> m_Wake{nullptr};

    // The read buffer: [m_Begin, m_End) is unread; a head being parsed or
    // waiting to be delivered starts at m_HeadStart and stays in place.
    std::unique_ptr<char[]> m_Buffer;
    std::size_t m_Capacity = 0;
    std::size_t m_HeadStart = 0;
    std::size_t m_Begin = 0;
    std::size_t m_End = 0;
    bool m_ReadPending = false;
    std::uint64_t m_LingerLeft = 0;

    // The current request.
    std::unique_ptr<CRequestHead> m_Head;      // from the pool while a request is read and answered
    std::unique_ptr<CRequestParser> m_Parser;  // only while a head or a chunked body is parsed
    CRequestQueue* m_Queue = nullptr;
    HTTP_URL_CONTEXT m_UrlContext = 0;
    HTTP_REQUEST_ID m_RequestId = 0;
    bool m_BodyDone = true;
    std::uint64_t m_BodyRemaining = 0;  // Content-Length bodies
    std::uint64_t m_DrainLeft = 0;
    bool m_ContinueSent = false;
    bool m_ResponseStarted = false;
    bool m_CloseAfter = false;
    CClock::time_point m_HeldSince;  // when the application took the request
    EErrorPage m_BodyError = EErrorPage::BadRequest;
    EErrorPage m_RoomProblem = EErrorPage::RequestTooLong;  // why MakeReadRoom failed
    // The body read ahead: [m_BodyTaken, m_BodyStored) of m_Body is unread.
    std::unique_ptr<char[]> m_Body;
    std::size_t m_BodyCapacity = 0;
    std::size_t m_BodyStored = 0;
    std::size_t m_BodyTaken = 0;
    // The minimum receive rate: since the body began to be read, the bytes
    // that arrived and (for an application's reads) the time spent waiting.
    CClock::time_point m_BodyStart;
    CClock::duration m_BodyWaited{};
    std::uint64_t m_BodyArrived = 0;
    std::uint64_t m_Charged = 0;
    CResponsePlan m_Plan;
    std::uint64_t m_BodySent = 0;

    // Sending.
    std::string m_HeadOut;
    std::vector<CBodyPiece> m_Pieces;
    std::vector<CBodyPiece> m_Chunks;
    COutput m_Output;
    bool m_Flushing = false;
    bool m_WriteInFlight = false;
    bool m_SenderWaiting = false;  // an application thread waits in Transmit, unlocked
    bool m_Unanswered = false;     // counted in the layer's unanswered requests
    CClock::time_point m_FlushStart;
    CClock::time_point m_ResponseStart;  // for the minimum send rate
    std::uint64_t m_ResponseHanded = 0;  // bytes of the response given to the layer
    bool m_SendCheckArmed = false;
    std::uint64_t m_FlushBytes = 0;

    CClock::time_point m_Deadline = CClock::time_point::max();
    CClock::time_point m_TimerExpiry;  // when the sweep calls, while m_TimerWaiting
    bool m_TimerWaiting = false;
};

}  // namespace Platform::Http
