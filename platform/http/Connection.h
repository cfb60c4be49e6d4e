// One client connection and the request it carries: reads and parses heads
// on the I/O threads, hands each request to its queue, serves the application
// threads' receive and send calls for it, and keeps the connection alive,
// drains it or closes it afterwards.
//
// Who touches the socket: reads of heads, drains and closes run as Asio
// operations on the I/O threads. An application thread reads its request's
// body and writes its response directly with non-blocking calls, and starts
// the flush of what the socket would not take, which the I/O threads carry
// on; the thread whose send ends a response goes on to the next request
// itself: it parses and queues a pipelined head already buffered, or starts
// the wait for one. All of it runs under the connection's mutex, so there is
// never more than one reader or writer, but for three waits of an application
// thread that release it: for a full socket to take more (AwaitWritable), for
// body bytes (ReceiveBody) and for the output to fall below its bound
// (AwaitOutputRoom). Each takes what it needs before it lets the mutex go and
// looks at the phase again once it has it back.
//
// The phases and the moves between them are in ConnectionPhase.h: one enum
// and one table of the moves allowed, each with the call that makes it and
// the threads it runs on. Every move goes through MoveTo, under the mutex.
//
// The files follow the phases: Connection.cpp has the start, the transport
// and the charges; ConnectionHead.cpp the Head phase (reading and parsing
// heads, Queue); ConnectionBody.cpp the body, read ahead (Body) or taken by
// the application; ConnectionDeliver.cpp Queued, MoreData and Application
// (Deliver and the client check); ConnectionSend.cpp the sending and its
// rate; ConnectionFinish.cpp Finishing and Draining (after the response, the
// next request); ConnectionEnd.cpp Closing, Lingering and Dead (the last page,
// the linger, Abort); ConnectionTimer.cpp the deadline and what each phase
// does at it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include "platform/HttpApi.h"
#include "platform/ThreadSafety.h"
#include "platform/http/ConnectionPhase.h"
#include "platform/http/DeadlineSweep.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/Output.h"
#include "platform/http/ReceiveRate.h"
#include "platform/http/RequestCarrier.h"
#include "platform/http/RequestHead.h"
#include "platform/http/ResponseHead.h"
#include "platform/http/SocketAddress.h"

namespace Platform::Http {

class CConnectionHost;
class CRequestParser;
class CRequestQueue;
class CTlsStream;

class CConnection final : public CRequestCarrier,
                          public std::enable_shared_from_this<CConnection>,
                          private CSweepEntry {
  public:
    CConnection(CConnectionHost& host, boost::asio::ip::tcp::socket socket);
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;
    ~CConnection();

    // Begins reading the first request; the connection lives in `slot`. The
    // addresses are those accept gave; `local` is null when the listener's
    // own address does not tell it (a wildcard).
    void Start(std::uint32_t slot, HTTP_CONNECTION_ID id, const boost::asio::ip::tcp::endpoint* local,
               const boost::asio::ip::tcp::endpoint& remote) EXCLUDES(m_Mutex);

    // Before Start: the connection's handshake is done and it reads and
    // writes through `tls`; its requests are https and carry its facts.
    void SetSecure(std::unique_ptr<CTlsStream> tls) EXCLUDES(m_Mutex);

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
                  ULONG* bytes) override EXCLUDES(m_Mutex);
    ULONG ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                      ULONG* bytes) override EXCLUDES(m_Mutex);
    ULONG SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, const HTTP_RESPONSE& response,
                       ULONG* bytesSent) override EXCLUDES(m_Mutex);
    ULONG SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                   const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) override EXCLUDES(m_Mutex);

    // Any thread. Closes the connection, with a reset, if its request belongs
    // to `queue` and has not been answered (the queue is shutting down).
    void Abandon(const CRequestQueue& queue) override EXCLUDES(m_Mutex);
    // Any thread. Ends the connection at once.
    void Close() override EXCLUDES(m_Mutex);
    // Any thread. When the connection waits for a request with nothing of it
    // read (kept alive, or new and silent) since IdleSince(), it ends as at
    // its idle timeout, and true; a connection that is busy is left alone.
    bool CloseIfIdle() override EXCLUDES(m_Mutex);
    // Any thread. True while the layer still sends a response the
    // application has finished.
    bool Delivering() override EXCLUDES(m_Mutex);
    // Any thread, the layer's slots for unfinished bodies only: the slot the
    // connection waits for is its own now (CBodySlots). It may hold another
    // connection's lock: this one's is taken later, on its own I/O thread.
    void GrantBodySlot();

  private:
    using CClock = std::chrono::steady_clock;
    using CMutexLock = Tessaloom::CMutexLock;

    // The receiver to wake for a request queued under the connection's lock.
    // Queue hands it back, every function on the way up hands it on, and the
    // call that took the lock holds it in a variable declared before the
    // lock: it wakes the receiver once the lock is released, so that the
    // receiver does not wake into it. A wake replaced is done at once.
    class [[nodiscard]] CWake {
      public:
        CWake() = default;
        explicit CWake(CRequestQueue* queue) : m_Queue(queue) {}
        CWake(CWake&& other) noexcept : m_Queue(std::exchange(other.m_Queue, nullptr)) {}
        CWake& operator=(CWake&& other) noexcept {
            CWake replaced(std::move(*this));
            m_Queue = std::exchange(other.m_Queue, nullptr);
            return *this;
        }
        CWake(const CWake&) = delete;
        CWake& operator=(const CWake&) = delete;
        ~CWake();

      private:
        CRequestQueue* m_Queue = nullptr;
    };

    // Every completion of the connection's Asio operations begins alike: the
    // lock, the operation's flag cleared, nothing more for a connection that
    // died meanwhile, and an error ends it. Otherwise `next` goes on under
    // the lock; the wake it hands back is done once the lock is released.
    enum class EOperation { Read, Write };
    template <typename... TArgs>
    void Complete(EOperation operation, const boost::system::error_code& error, CWake (CConnection::*next)(TArgs...),
                  std::type_identity_t<TArgs>... args) EXCLUDES(m_Mutex) {
        CWake wake;
        CMutexLock lock(m_Mutex);
        (operation == EOperation::Read ? m_ReadPending : m_WriteInFlight) = false;
        if (m_Phase == EPhase::Dead) return;
        if (error) return Abort();
        wake = (this->*next)(args...);
    }

    // The one way the phase changes: checked against kPhaseMoves.
    void MoveTo(EPhase to) REQUIRES(m_Mutex) {
        CheckPhaseMove(m_Phase, to);
        m_Phase = to;
    }

    std::shared_ptr<CConnection> Self() { return shared_from_this(); }
    char* Buffer() REQUIRES(m_Mutex) { return m_Buffer.get(); }

    // The transport: the socket itself, or the TLS session on it. Receive
    // answers like a non-blocking recv; ReadSome completes like the socket's
    // async_read_some, into OnBodyRead when `body`, else OnRead, and never
    // inside the call.
    ssize_t Receive(void* target, std::size_t size) REQUIRES(m_Mutex);
    void ReadSome(char* target, std::size_t size, bool body) REQUIRES(m_Mutex);
    void OnTlsReadable(const boost::system::error_code& error, char* target, std::size_t size, bool body)
        EXCLUDES(m_Mutex);

    // Reading and parsing.
    // The completions (OnReadable, OnRead and the like) run through Complete.
    void StartRead() REQUIRES(m_Mutex);
    CWake AwaitRequest() REQUIRES(m_Mutex);
    CWake AwaitTlsRequest() REQUIRES(m_Mutex);
    CWake OnReadable() REQUIRES(m_Mutex);
    CWake OnRead(std::size_t count) REQUIRES(m_Mutex);
    void CheckClient() REQUIRES(m_Mutex);
    CWake ProcessHead() REQUIRES(m_Mutex);
    CWake HeadComplete() REQUIRES(m_Mutex);
    CWake Queue() REQUIRES(m_Mutex);
    // Makes room at the read buffer's end, keeping [keepFrom, m_End): moves
    // the kept bytes to the front or grows the buffer up to the head limit.
    // False when the kept bytes fill the largest buffer allowed, or the
    // layer's memory for unfinished requests is spent; m_RoomProblem says
    // which.
    bool MakeReadRoom(std::size_t keepFrom) REQUIRES(m_Mutex);
    // The read buffer at the body size for `rest` more bytes (a block, when
    // the charge allows), only with nothing buffered.
    void GrowForBody(std::uint64_t rest) REQUIRES(m_Mutex);
    // Moves [from, m_End) of the read buffer to `to` (before `from`), in
    // place or into a new buffer of `capacity` bytes that replaces it; the
    // offsets into the buffer follow.
    void CompactBuffer(std::size_t from, std::size_t to = 0) REQUIRES(m_Mutex);
    void MoveBuffer(std::size_t capacity, std::size_t keepFrom) REQUIRES(m_Mutex);
    // Sends a page and closes the connection after it (Closing, then
    // Lingering); aborts when it cannot be sent. It queues nothing: the wake
    // it hands back is empty, so that the readers of a head can end with it.
    CWake SendErrorPage(EErrorPage page) REQUIRES(m_Mutex);

    // The memory of the connection's buffers beyond an idle one, charged to
    // the layer's limit for unfinished requests. False (nothing changed) when
    // growing to these capacities would pass the limit, unless `force`.
    bool ChargeBuffers(std::size_t readCapacity, std::size_t bodyCapacity, bool force) REQUIRES(m_Mutex);
    void ReleaseCharges() REQUIRES(m_Mutex);

    // The body: from the buffer first, then from the socket.
    enum class EBody { Ok, Failed };  // Failed: m_BodyError says why
    // Takes body bytes from the read buffer only, up to `capacity` (a null
    // `target` discards them), de-chunking a chunked body.
    EBody TakeBody(char* target, std::size_t capacity, std::size_t& taken) REQUIRES(m_Mutex);
    // Body bytes already in the read buffer.
    std::uint64_t BufferedBodyBytes() const REQUIRES(m_Mutex);
    // After the response: reads and drops the rest of the body, up to the
    // drain bound, then the next request; beyond it, the linger.
    CWake Drain() REQUIRES(m_Mutex);
    // After a head with a body: the request is handed over at once, or its
    // body read ahead first.
    CWake StartBody() REQUIRES(m_Mutex);
    // "100 Continue", once; false when the connection failed.
    bool SendContinue() REQUIRES(m_Mutex);
    // Reading ahead, on the I/O thread: the body (up to its bound) goes into
    // the store before the request is queued, so that an application thread
    // never waits for a small body that has not arrived.
    CWake ReadAhead() REQUIRES(m_Mutex);
    // A Content-Length body read straight into the store, never past its end.
    void StartBodyRead() REQUIRES(m_Mutex);
    CWake OnBodyRead(std::size_t count) REQUIRES(m_Mutex);
    // Room in the store for `target` bytes in all, grown as the body arrives.
    // False when the layer's memory for unfinished requests is spent.
    bool GrowStore(std::size_t target) REQUIRES(m_Mutex);
    void ReleaseStore() REQUIRES(m_Mutex);
    std::size_t Stored() const REQUIRES(m_Mutex) { return m_BodyStored - m_BodyTaken; }
    // When a body read ahead must have gone on: the minimum rate after the
    // grace time, and no gap longer than the entity-body time.
    CClock::time_point ArrivalDeadline() const REQUIRES(m_Mutex);
    // A request whose body has not all arrived goes to the application only
    // with one of the layer's slots for unfinished bodies (CBodySlots).
    // TakeBodySlot: true when the connection has one; with `wait`, it is
    // otherwise in line, and OnBodySlot queues the request once one comes.
    bool TakeBodySlot(bool wait) REQUIRES(m_Mutex);
    void ReleaseBodySlot() REQUIRES(m_Mutex);
    // The connection ends: its slot back, out of line.
    void LeaveBodySlots() REQUIRES(m_Mutex);
    void OnBodySlot() EXCLUDES(m_Mutex);
    // While in line: looks for its client (nothing reads the socket).
    void CheckWaitingClient() REQUIRES(m_Mutex);

    // Sending.
    enum class EWait { Continue, HandOver, Dead };
    // Writes what the socket takes; the rest becomes the layer's output, sent
    // on by the I/O threads (after what it already holds: pieces never pass
    // each other). An application thread's call (`mayWait`) may wait with the
    // mutex released while the client keeps up, or while the output is at its
    // bound, and the phase may change meanwhile. False when the connection
    // has failed; the caller aborts it.
    bool Transmit(const std::vector<CBodyPiece>& pieces, bool mayWait = false) REQUIRES(m_Mutex);
    // Waits, with the mutex released, for a full socket to take more.
    // Continue: send again; HandOver: the client is too slow for the
    // application thread to wait for it; Dead: the connection ended meanwhile.
    EWait AwaitWritable(CClock::time_point since) REQUIRES(m_Mutex);
    // An application thread's send while the output holds its bound of
    // copies waits, with the mutex released, until the flush brings it below
    // the bound or the connection ends (false). WakeSender, wherever the
    // output shrinks or the connection ends, lets it go on.
    bool AwaitOutputRoom() REQUIRES(m_Mutex);
    void WakeSender() REQUIRES(m_Mutex);
    // Copies memory and references files from pieces[index] at `offset` into
    // the output. False when a file cannot be held.
    bool Enqueue(const std::vector<CBodyPiece>& pieces, std::size_t index, std::uint64_t offset) REQUIRES(m_Mutex);
    // The output's flush, on the I/O thread once started; OnDrained when it
    // is empty.
    CWake StartFlush() REQUIRES(m_Mutex);
    CWake ContinueFlush() REQUIRES(m_Mutex);
    CWake FlushTls() REQUIRES(m_Mutex);
    CWake OnWritten(std::size_t count) REQUIRES(m_Mutex);
    CWake OnWritable() REQUIRES(m_Mutex);
    // A flush whose socket is full with a long file rest ahead waits for room
    // on a bulk thread (see CHttpSettings::m_BulkThreads), which then sends;
    // true when it does. EndBulk hands the thread back.
    bool UseBulk(std::uint64_t fileRest) REQUIRES(m_Mutex);
    void EndBulk() REQUIRES(m_Mutex);
    // The output is out: the phase moves on (Finishing, Closing) or the
    // client check resumes (Application).
    CWake OnDrained() REQUIRES(m_Mutex);
    bool Sending() const REQUIRES(m_Mutex) { return m_Flushing || !m_Output.Empty(); }
    // m_Pieces as the one memory piece `bytes`, which must outlive the send.
    void SetOnePiece(const char* bytes, std::size_t length) REQUIRES(m_Mutex);
    ULONG CheckRequest(const CRequestQueue& queue, HTTP_REQUEST_ID id) const REQUIRES(m_Mutex);
    bool MustCloseAfterResponse() const REQUIRES(m_Mutex);
    // The application's last send is in: Finishing, and AfterResponse at
    // once when nothing is left to send.
    CWake CompleteResponse() REQUIRES(m_Mutex);
    CWake AfterResponse() REQUIRES(m_Mutex);
    CWake NextRequest() REQUIRES(m_Mutex);

    // Ending.
    // The response is out: shuts the write side and reads and drops what
    // the client still sends, for the linger time.
    void BeginLinger() REQUIRES(m_Mutex);
    // Dead at once; `reset` discards what the kernel still holds to send.
    // Idempotent. The descriptor closes with the last reference.
    void Abort(bool reset = false) REQUIRES(m_Mutex);

    // The one deadline, kept on the I/O thread's sweep and moved there
    // lazily: the sweep calls at the deadline or checks a later one, so
    // moving a deadline forward or clearing it costs nothing.
    void SetDeadline(CClock::time_point deadline) REQUIRES(m_Mutex);
    // As SetDeadline, but an entry already waiting is left as it is, so that
    // the request path does not touch the sweep for a check that may come
    // late.
    void SetLazyDeadline(CClock::time_point deadline) REQUIRES(m_Mutex);
    void ClearDeadline() REQUIRES(m_Mutex) { m_Deadline = CClock::time_point::max(); }
    std::shared_ptr<void> Hold() override { return weak_from_this().lock(); }
    void Expired() override EXCLUDES(m_Mutex);
    // Counts the request in the layer's unanswered requests, or not.
    void SetUnanswered(bool unanswered) REQUIRES(m_Mutex);
    // A write waiting for room makes sure a send-rate check is due;
    // CheckSendRate, at the timer, cuts a client below the minimum rate.
    void ArmSendDeadline() REQUIRES(m_Mutex);
    void CheckSendRate() REQUIRES(m_Mutex);

    // The host, the sweep, the socket's executor and the mutex are fixed
    // for the connection's life; the rest is shared by the I/O thread and
    // the application threads and guarded by the mutex.
    CConnectionHost& m_Host;
    Tessaloom::CMutex m_Mutex;
    boost::asio::ip::tcp::socket m_Socket GUARDED_BY(m_Mutex);
    CDeadlineSweep& m_Sweep;
    const boost::asio::ip::tcp::socket::executor_type m_Executor;
    int m_Fd GUARDED_BY(m_Mutex) = -1;
    std::uint32_t m_Slot GUARDED_BY(m_Mutex) = 0;
    HTTP_CONNECTION_ID m_ConnectionId GUARDED_BY(m_Mutex) = 0;
    CSocketAddress m_Remote GUARDED_BY(m_Mutex) = {};
    socklen_t m_RemoteLength GUARDED_BY(m_Mutex) = 0;
    CSocketAddress m_Local GUARDED_BY(m_Mutex) = {};
    socklen_t m_LocalLength GUARDED_BY(m_Mutex) = 0;
    std::uint16_t m_LocalPort GUARDED_BY(m_Mutex) = 0;
    std::unique_ptr<CTlsStream> m_Tls GUARDED_BY(m_Mutex);  // https only: an http connection pays one pointer

    EPhase m_Phase GUARDED_BY(m_Mutex) = EPhase::Head;

    // The read buffer: [m_Begin, m_End) is unread; a head being parsed or
    // waiting to be delivered starts at m_HeadStart and stays in place.
    std::unique_ptr<char[]> m_Buffer GUARDED_BY(m_Mutex);
    std::size_t m_Capacity GUARDED_BY(m_Mutex) = 0;
    std::size_t m_HeadStart GUARDED_BY(m_Mutex) = 0;
    std::size_t m_Begin GUARDED_BY(m_Mutex) = 0;
    std::size_t m_End GUARDED_BY(m_Mutex) = 0;
    bool m_ReadPending GUARDED_BY(m_Mutex) = false;
    std::uint64_t m_LingerLeft GUARDED_BY(m_Mutex) = 0;

    // The current request.
    std::unique_ptr<CRequestHead> m_Head GUARDED_BY(m_Mutex);      // from the pool while a request is read and answered
    std::unique_ptr<CRequestParser> m_Parser GUARDED_BY(m_Mutex);  // only while a head or a chunked body is parsed
    CRequestQueue* m_Queue GUARDED_BY(m_Mutex) = nullptr;
    HTTP_URL_CONTEXT m_UrlContext GUARDED_BY(m_Mutex) = 0;
    HTTP_REQUEST_ID m_RequestId GUARDED_BY(m_Mutex) = 0;
    bool m_BodyDone GUARDED_BY(m_Mutex) = true;
    std::uint64_t m_BodyRemaining GUARDED_BY(m_Mutex) = 0;  // Content-Length bodies
    std::uint64_t m_DrainLeft GUARDED_BY(m_Mutex) = 0;
    bool m_ContinueSent GUARDED_BY(m_Mutex) = false;
    bool m_ResponseStarted GUARDED_BY(m_Mutex) = false;
    bool m_CloseAfter GUARDED_BY(m_Mutex) = false;
    CClock::time_point m_HeldSince GUARDED_BY(m_Mutex);  // when the application took the request
    EErrorPage m_BodyError GUARDED_BY(m_Mutex) = EErrorPage::BadRequest;
    EErrorPage m_RoomProblem GUARDED_BY(m_Mutex) = EErrorPage::RequestTooLong;  // why MakeReadRoom failed
    // The body read ahead: [m_BodyTaken, m_BodyStored) of m_Body is unread.
    std::unique_ptr<char[]> m_Body GUARDED_BY(m_Mutex);
    std::size_t m_BodyCapacity GUARDED_BY(m_Mutex) = 0;
    std::size_t m_BodyStored GUARDED_BY(m_Mutex) = 0;
    std::size_t m_BodyTaken GUARDED_BY(m_Mutex) = 0;
    // The minimum receive rate, from when the body began to be read ahead
    // and again from when the application took the request.
    CReceiveRate m_Rate GUARDED_BY(m_Mutex);
    bool m_BodySlot GUARDED_BY(m_Mutex) = false;     // holds one of the layer's slots for unfinished bodies
    bool m_SlotWaiting GUARDED_BY(m_Mutex) = false;  // in line for one
    std::uint64_t m_Charged GUARDED_BY(m_Mutex) = 0;
    CResponsePlan m_Plan GUARDED_BY(m_Mutex);
    std::uint64_t m_BodySent GUARDED_BY(m_Mutex) = 0;

    // Sending.
    std::string m_HeadOut GUARDED_BY(m_Mutex);
    std::vector<CBodyPiece> m_Pieces GUARDED_BY(m_Mutex);
    std::vector<CBodyPiece> m_Chunks GUARDED_BY(m_Mutex);
    COutput m_Output GUARDED_BY(m_Mutex);
    bool m_Flushing GUARDED_BY(m_Mutex) = false;
    bool m_WriteInFlight GUARDED_BY(m_Mutex) = false;
    bool m_SenderWaiting GUARDED_BY(m_Mutex) = false;  // an application thread waits in Transmit, unlocked
    // While a flush runs on a bulk thread: the socket's descriptor on that
    // thread's context, on which it waits for room. Released, never closed:
    // the socket owns the descriptor.
    std::optional<boost::asio::posix::stream_descriptor> m_BulkWait GUARDED_BY(m_Mutex);
    boost::asio::io_context* m_BulkContext GUARDED_BY(m_Mutex) = nullptr;
    // Counts WakeSender's calls; a sender waiting at the output's bound
    // sleeps on it (an atomic wait), unlocked.
    std::atomic<std::uint32_t> m_OutputRoom{0};
    bool m_Unanswered GUARDED_BY(m_Mutex) = false;           // counted in the layer's unanswered requests
    CClock::time_point m_ResponseStart GUARDED_BY(m_Mutex);  // for the minimum send rate
    std::uint64_t m_ResponseHanded GUARDED_BY(m_Mutex) = 0;  // bytes of the response given to the layer
    bool m_SendCheckArmed GUARDED_BY(m_Mutex) = false;

    CClock::time_point m_Deadline GUARDED_BY(m_Mutex) = CClock::time_point::max();
    CClock::time_point m_TimerExpiry GUARDED_BY(m_Mutex);  // when the sweep calls, while m_TimerWaiting
    bool m_TimerWaiting GUARDED_BY(m_Mutex) = false;
};

}  // namespace Platform::Http
