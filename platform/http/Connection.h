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
//
// The phases, and the calls that move them. "I/O" is the connection's I/O
// thread (an Asio completion or the deadline sweep), "app" an application
// thread inside one of the public calls below; every move is made under the
// mutex.
//
//   from                  to           by                                   on
//   Head                  Body         HeadComplete: a body to read ahead   I/O
//   Head, Body            Queued       Queue: head (and body) complete      I/O
//   Queued                MoreData     Deliver: the caller's buffer is short app
//   Queued, MoreData      Application  Deliver                              app
//   Application           Finishing    CompleteResponse (the last send)     app
//   Finishing             Draining     AfterResponse: body left unread      app, or I/O once flushed
//   Finishing, Draining   Head         NextRequest: kept alive              app or I/O
//   Head, Body, app's     Closing      SendErrorPage: an error page, then   I/O; app on a body
//     body read                          the close                            framing fault
//   Finishing, Draining,  Lingering    BeginLinger: write side shut         app or I/O
//     Closing
//   any                   Dead         Abort: error, end of stream, timer,  any
//                                        Close, Abandon
//
// The files follow the jobs: Connection.cpp has the phases, the reading of
// heads and the timer; ConnectionBody.cpp the body, read ahead, taken by the
// application or drained; ConnectionSend.cpp the sending and its rate.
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
#include "platform/http/ResponseHead.h"
#include "platform/http/SocketAddress.h"

namespace Platform::Http {

class CHttpLayer;
class CRequestParser;
class CRequestQueue;
class CTlsStream;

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

    // The application's operations on this connection's request, on an
    // application thread. Each checks that `id` is the request the connection
    // carries, for that queue (ERROR_CONNECTION_INVALID otherwise); argument
    // checks that need no connection are the API's, before these are called.
    //
    // Deliver: writes the request (id 0: the next queued one) into `buffer`;
    // ERROR_MORE_DATA with the size needed when it does not fit, the request
    // then kept for a second call with its id. ReceiveBody: see
    // HttpReceiveRequestEntityBody. SendResponse and SendBody: see
    // HttpSendHttpResponse and HttpSendResponseEntityBody; a second response,
    // or a send while another thread is still in one for the same response,
    // is ERROR_INVALID_PARAMETER.
    ULONG Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                  ULONG* bytes);
    ULONG ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                      ULONG* bytes);
    ULONG SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, const HTTP_RESPONSE& response,
                       ULONG* bytesSent);
    ULONG SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                   const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent);

    // Any thread. Closes the connection, with a reset, if its request belongs
    // to `queue` and has not been answered (the queue is shutting down).
    void Abandon(const CRequestQueue& queue);
    // Any thread. Ends the connection at once.
    void Close();
    // Any thread. When the connection waits for a request with nothing of it
    // read (kept alive, or new and silent) since IdleSince(), it ends as at
    // its idle timeout, and true; a connection that is busy is left alone.
    bool CloseIfIdle();
    // Since when it waits so (the steady clock's count), 0 while busy.
    std::int64_t IdleSince() const { return m_IdleSince.load(std::memory_order_relaxed); }
    // Any thread. True while the layer still sends a response the
    // application has finished.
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
    // answers like a non-blocking recv; ReadSome completes like the socket's
    // async_read_some, into OnBodyRead when `body`, else OnRead, and never
    // inside the call.
    ssize_t Receive(void* target, std::size_t size);
    void ReadSome(char* target, std::size_t size, bool body);
    void OnTlsReadable(const boost::system::error_code& error, char* target, std::size_t size, bool body);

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
    // Makes room at the read buffer's end, keeping [keepFrom, m_End): moves
    // the kept bytes to the front or grows the buffer up to the head limit.
    // False when the kept bytes fill the largest buffer allowed, or the
    // layer's memory for unfinished requests is spent; m_RoomProblem says
    // which.
    bool MakeReadRoom(std::size_t keepFrom);
    // The read buffer at the body size, only with nothing buffered.
    void GrowForBody();
    // Moves [from, m_End) of the read buffer to `to` (before `from`), in
    // place or into a new buffer of `capacity` bytes that replaces it; the
    // offsets into the buffer follow.
    void CompactBuffer(std::size_t from, std::size_t to = 0);
    void MoveBuffer(std::size_t capacity, std::size_t keepFrom);
    // Sends a page and closes the connection after it (Closing, then
    // Lingering); aborts when it cannot be sent.
    void SendErrorPage(EErrorPage page);

    // The memory of the connection's buffers beyond an idle one, charged to
    // the layer's limit for unfinished requests. False (nothing changed) when
    // growing to these capacities would pass the limit, unless `force`.
    bool ChargeBuffers(std::size_t readCapacity, std::size_t bodyCapacity, bool force);
    void ReleaseCharges();

    // The body: from the buffer first, then from the socket.
    enum class EBody { Ok, Failed };  // Failed: m_BodyError says why
    // Takes body bytes from the read buffer only, up to `capacity` (a null
    // `target` discards them), de-chunking a chunked body.
    EBody TakeBody(char* target, std::size_t capacity, std::size_t& taken);
    // Body bytes already in the read buffer.
    std::uint64_t BufferedBodyBytes() const;
    // After the response: reads and drops the rest of the body, up to the
    // drain bound, then the next request; beyond it, the linger.
    void Drain();
    // Reading ahead, on the I/O thread: the body (up to its bound) goes into
    // the store before the request is queued, so that an application thread
    // never waits for a small body that has not arrived.
    void ReadAhead();
    // A Content-Length body read straight into the store, never past its end.
    void StartBodyRead();
    void OnBodyRead(const boost::system::error_code& error, std::size_t count);
    // Room in the store for `target` bytes in all, grown as the body arrives.
    // False when the layer's memory for unfinished requests is spent.
    bool GrowStore(std::size_t target);
    void ReleaseStore();
    std::size_t Stored() const { return m_BodyStored - m_BodyTaken; }
    // When a body read ahead must have gone on: the minimum rate after the
    // grace time, and no gap longer than the entity-body time.
    CClock::time_point ArrivalDeadline() const;

    // Sending.
    enum class EWait { Continue, HandOver, Dead };
    // Writes what the socket takes; the rest becomes the layer's output, sent
    // on by the I/O threads (after what it already holds: pieces never pass
    // each other). An application thread's call (`lock` given, held) may wait
    // with the lock released while the client keeps up, and the phase may
    // change meanwhile. False when the connection has failed; the caller
    // aborts it.
    bool Transmit(const std::vector<CBodyPiece>& pieces, CLock* lock = nullptr);
    // Waits, with `lock` released, for a full socket to take more. Continue:
    // send again; HandOver: the client is too slow for the application thread
    // to wait for it; Dead: the connection ended meanwhile.
    EWait AwaitWritable(CLock& lock, CClock::time_point since);
    // Copies memory and references files from pieces[index] at `offset` into
    // the output. False when a file cannot be held.
    bool Enqueue(const std::vector<CBodyPiece>& pieces, std::size_t index, std::uint64_t offset);
    // The output's flush, on the I/O thread once started; OnDrained when it
    // is empty.
    void StartFlush();
    void ContinueFlush();
    void FlushTls();
    void OnWritten(const boost::system::error_code& error, std::size_t count);
    void OnWritable(const boost::system::error_code& error);
    // The output is out: the phase moves on (Finishing, Closing) or the
    // client check resumes (Application).
    void OnDrained();
    bool Sending() const { return m_Flushing || !m_Output.Empty(); }
    // m_Pieces as the one memory piece `bytes`, which must outlive the send.
    void SetOnePiece(const char* bytes, std::size_t length);
    ULONG CheckRequest(const CRequestQueue& queue, HTTP_REQUEST_ID id) const;
    bool MustCloseAfterResponse() const;
    // The application's last send is in: Finishing, and AfterResponse at
    // once when nothing is left to send.
    void CompleteResponse();
    void AfterResponse();
    void NextRequest();

    // Ending.
    void CloseGracefully();
    // The response is out: shuts the write side and reads and drops what
    // the client still sends, for the linger time.
    void BeginLinger();
    // Dead at once; `reset` discards what the kernel still holds to send.
    // Idempotent. The descriptor closes with the last reference.
    void Abort(bool reset = false);

    // The one deadline, kept on the I/O thread's sweep and moved there
    // lazily: the sweep calls at the deadline or checks a later one, so
    // moving a deadline forward or clearing it costs nothing.
    void SetDeadline(CClock::time_point deadline);
    // As SetDeadline, but an entry already waiting is left as it is, so that
    // the request path does not touch the sweep for a check that may come
    // late.
    void SetLazyDeadline(CClock::time_point deadline);
    void ClearDeadline() { m_Deadline = CClock::time_point::max(); }
    std::shared_ptr<void> Hold() override { return weak_from_this().lock(); }
    void Expired() override;
    // Counts the request in the layer's unanswered requests, or not.
    void SetUnanswered(bool unanswered);
    // A write waiting for room makes sure a send-rate check is due;
    // CheckSendRate, at the timer, cuts a client below the minimum rate.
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
    std::unique_ptr<CTlsStream> m_Tls;         // https only: an http connection pays one pointer
    std::atomic<std::int64_t> m_IdleSince{0};  // written under m_Mutex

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
