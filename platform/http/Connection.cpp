#include "platform/http/Connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/ConnectionParts.h"
#include "platform/http/HostName.h"
#include "platform/http/HttpLayer.h"
#include "platform/http/RequestParser.h"
#include "platform/http/RequestQueue.h"
#include "platform/http/RequestWriter.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

namespace {

// Every connection holds this much while idle, so it is kept small; a head
// that does not fit makes the buffer grow for that connection only.
constexpr std::size_t kInitialBuffer = 4096;
// How often a request held by the application looks for its client.
constexpr std::chrono::seconds kClientCheck{1};

}  // namespace

CConnection::CConnection(CHttpLayer& layer, boost::asio::ip::tcp::socket socket)
    : m_Layer(layer),
      m_Socket(std::move(socket)),
      m_Sweep(layer.SweepFor(m_Socket.get_executor())),
      m_Executor(m_Socket.get_executor()),
      m_Output() {}

CConnection::~CConnection() {
    m_Sweep.Remove(*this);
    SetUnanswered(false);
    ReleaseCharges();
}

// The connection is in the layer's table already, where a close may reach it.
void CConnection::SetSecure(std::unique_ptr<CTlsStream> tls) {
    CMutexLock lock(m_Mutex);
    m_Tls = std::move(tls);
}

// ---------------------------------------------------------------- transport

ssize_t CConnection::Receive(void* target, std::size_t size) {
    if (m_Tls) return m_Tls->Read(target, size);
    return ::recv(m_Fd, target, size, MSG_DONTWAIT);
}

// Over TLS: the read is tried at once (OpenSSL may hold the bytes already),
// and a wait for the socket precedes each retry. Its completion is posted,
// as the socket's own would be, since the caller holds the lock.
void CConnection::ReadSome(char* target, std::size_t size, bool body) {
    if (!m_Tls) {
        m_Socket.async_read_some(boost::asio::buffer(target, size),
                                 [self = Self(), body](const boost::system::error_code& error, std::size_t count) {
                                     self->Complete(EOperation::Read, error,
                                                    body ? &CConnection::OnBodyRead : &CConnection::OnRead, count);
                                 });
        return;
    }
    ssize_t count = m_Tls->Read(target, size);
    if (count < 0 && WouldBlock(errno)) {
        m_Socket.async_wait(
            m_Tls->WantsWrite() ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
            [self = Self(), target, size, body](const boost::system::error_code& error) {
                self->OnTlsReadable(error, target, size, body);
            });
        return;
    }
    boost::system::error_code error;
    if (count == 0) error = boost::asio::error::eof;
    if (count < 0) error = boost::asio::error::connection_reset;
    std::size_t read = count > 0 ? static_cast<std::size_t>(count) : 0;
    boost::asio::post(m_Socket.get_executor(), [self = Self(), error, read, body] {
        self->Complete(EOperation::Read, error, body ? &CConnection::OnBodyRead : &CConnection::OnRead, read);
    });
}

// The read is still pending while it waits for the socket: it is retried,
// and only its failure completes it.
void CConnection::OnTlsReadable(const boost::system::error_code& error, char* target, std::size_t size, bool body) {
    CMutexLock lock(m_Mutex);
    if (m_Phase != EPhase::Dead && !error) return ReadSome(target, size, body);
    m_ReadPending = false;
    Abort();
}

CConnection::CWake::~CWake() {
    if (m_Queue != nullptr) m_Queue->Wake();
}

// The socket comes with TCP_NODELAY from its listener, and its addresses from
// accept: each system call saved here is saved on every connection. It runs
// on the I/O thread that accepted the connection, which is the connection's.
void CConnection::Start(std::uint32_t slot, HTTP_CONNECTION_ID id, const boost::asio::ip::tcp::endpoint* knownLocal,
                        const boost::asio::ip::tcp::endpoint& remote) {
    CWake wake;
    CMutexLock lock(m_Mutex);
    m_Slot = slot;
    m_ConnectionId = id;
    boost::system::error_code error;
    m_Socket.non_blocking(true, error);
    m_Fd = m_Socket.native_handle();
    boost::asio::ip::tcp::endpoint local = knownLocal != nullptr ? *knownLocal : m_Socket.local_endpoint(error);
    if (error) {
        Abort();
        return;
    }
    StoreAddress(local, m_Local, m_LocalLength);
    StoreAddress(remote, m_Remote, m_RemoteLength);
    m_LocalPort = local.port();
    wake = ProcessHead();
}

// ---------------------------------------------------------------- reading

void CConnection::StartRead() {
    if (m_ReadPending || m_Phase == EPhase::Dead) return;
    if (!m_Buffer) {
        m_Capacity = kInitialBuffer;
        m_Buffer = std::make_unique<char[]>(m_Capacity);
    }
    m_ReadPending = true;
    if (m_Tls) return ReadSome(Buffer() + m_End, m_Capacity - m_End, false);
    m_Socket.async_read_some(boost::asio::buffer(Buffer() + m_End, m_Capacity - m_End),
                             [self = Self()](const boost::system::error_code& error, std::size_t count) {
                                 self->Complete(EOperation::Read, error, &CConnection::OnRead, count);
                             });
}

CConnection::CWake CConnection::OnRead(std::size_t count) {
    if (count == 0) {
        // The client closed its side. Nothing is in the application's hands
        // in any phase that reads, so the connection simply ends.
        Abort();
        return {};
    }
    m_End += count;
    switch (m_Phase) {
        case EPhase::Head:
            return ProcessHead();
        case EPhase::Body:
            m_Rate.Arrived(count, CClock::now());
            return ReadAhead();
        case EPhase::Draining:
            return Drain();
        case EPhase::Lingering:
            if (count >= m_LingerLeft) {
                Abort();
                return {};
            }
            m_LingerLeft -= count;
            m_Begin = m_End = 0;
            StartRead();
            return {};
        default:
            return {};
    }
}

// An idle connection holds neither a read buffer nor a request head: it
// waits for readability and takes both when bytes arrive, as many servers
// with ten thousands of idle clients do. The reactor's readiness is
// edge-triggered, yet a readiness wait does not miss bytes that came while
// nothing waited: starting it re-arms the socket's registration, and the
// kernel reports a socket that is readable already at once. So no peek
// looks first; the re-arm is the one system call the wait costs.
CConnection::CWake CConnection::AwaitRequest() {
    if (m_ReadPending || m_Phase == EPhase::Dead) return {};
    if (m_Buffer) {
        m_Buffer.reset();
        m_Capacity = 0;
        ChargeBuffers(0, m_BodyCapacity, true);
    }
    GiveRequestHead(std::move(m_Head));
    std::string().swap(m_HeadOut);
    std::vector<CBodyPiece>().swap(m_Pieces);
    std::vector<CBodyPiece>().swap(m_Chunks);
    if (m_Tls) return AwaitTlsRequest();
    m_ReadPending = true;
    m_IdleSince.store(CClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    m_Socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [self = Self()](const boost::system::error_code& error) {
                            self->Complete(EOperation::Read, error, &CConnection::OnReadable);
                        });
    return {};
}

// Over TLS the read itself is the probe: it takes what OpenSSL already holds
// (which no wait on the socket would see) and what the socket has, in one
// system call, and an idle session gives its buffer back when it finds
// nothing.
CConnection::CWake CConnection::AwaitTlsRequest() {
    m_Capacity = kInitialBuffer;
    m_Buffer = std::make_unique<char[]>(m_Capacity);
    ssize_t count = Receive(Buffer(), m_Capacity);
    if (count > 0) {
        m_HeadStart = m_Begin = 0;
        m_End = static_cast<std::size_t>(count);
        return ProcessHead();
    }
    m_Buffer.reset();
    m_Capacity = 0;
    if (count == 0 || !WouldBlock(errno)) {
        Abort();
        return {};
    }
    m_ReadPending = true;
    m_IdleSince.store(CClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    m_Socket.async_wait(
        m_Tls->WantsWrite() ? boost::asio::ip::tcp::socket::wait_write : boost::asio::ip::tcp::socket::wait_read,
        [self = Self()](const boost::system::error_code& error) {
            self->Complete(EOperation::Read, error, &CConnection::OnReadable);
        });
    return {};
}

CConnection::CWake CConnection::OnReadable() {
    m_IdleSince.store(0, std::memory_order_relaxed);
    if (m_Phase != EPhase::Head) {
        StartRead();
        return {};
    }
    m_Capacity = kInitialBuffer;
    m_Buffer = std::make_unique<char[]>(m_Capacity);
    ssize_t count;
    do {
        count = Receive(Buffer(), m_Capacity);
    } while (count < 0 && errno == EINTR);
    if (count == 0 || (count < 0 && !WouldBlock(errno))) {
        Abort();
        return {};
    }
    m_HeadStart = m_Begin = 0;
    m_End = count > 0 ? static_cast<std::size_t>(count) : 0;
    return ProcessHead();
}

bool CConnection::MakeReadRoom(std::size_t keepFrom) {
    if (m_End < m_Capacity) return true;
    std::size_t kept = m_End - keepFrom;
    if (keepFrom > 0 && kept < m_Capacity / 2) {
        CompactBuffer(keepFrom);
        return true;
    }
    std::size_t limit = m_Layer.Settings().m_MaxHeadBytes + kInitialBuffer;
    if (m_Capacity >= limit) {
        m_RoomProblem = EErrorPage::RequestTooLong;
        if (keepFrom == 0) return false;
        CompactBuffer(keepFrom);
        return true;
    }
    std::size_t capacity = std::min(limit, m_Capacity * 2);
    // Beyond the memory all unfinished requests may hold: busy, not too long.
    if (!ChargeBuffers(capacity, m_BodyCapacity, false)) {
        m_RoomProblem = EErrorPage::ServiceUnavailable;
        return false;
    }
    MoveBuffer(capacity, keepFrom);
    return true;
}

void CConnection::CompactBuffer(std::size_t from, std::size_t to) {
    std::memmove(Buffer() + to, Buffer() + from, m_End - from);
    std::size_t shift = from - to;
    // A head start inside the dropped bytes lands where they were.
    m_HeadStart = m_HeadStart >= from ? m_HeadStart - shift : std::min(m_HeadStart, to);
    m_Begin -= shift;
    m_End -= shift;
}

void CConnection::MoveBuffer(std::size_t capacity, std::size_t keepFrom) {
    auto other = std::make_unique<char[]>(capacity);
    std::memcpy(other.get(), Buffer() + keepFrom, m_End - keepFrom);
    m_Buffer = std::move(other);
    m_Capacity = capacity;
    m_HeadStart = m_HeadStart >= keepFrom ? m_HeadStart - keepFrom : 0;
    m_Begin -= keepFrom;
    m_End -= keepFrom;
}

// The head is delivered by then, and nothing needs keeping.
void CConnection::GrowForBody() {
    if (m_Capacity >= kBodyBuffer || m_Begin != m_End) return;
    ChargeBuffers(kBodyBuffer, m_BodyCapacity, true);
    m_Buffer = std::make_unique<char[]>(kBodyBuffer);
    m_Capacity = kBodyBuffer;
    m_HeadStart = m_Begin = m_End = 0;
}

CConnection::CWake CConnection::ProcessHead() {
    const CHttpSettings& settings = m_Layer.Settings();
    if (!m_Parser) {
        // Empty lines before a request line are ignored.
        while (m_End - m_Begin >= 2 && Buffer()[m_Begin] == '\r' && Buffer()[m_Begin + 1] == '\n') m_Begin += 2;
        if (m_Begin == m_End || (m_End - m_Begin == 1 && Buffer()[m_Begin] == '\r')) {
            bool carriageReturn = m_Begin != m_End;
            m_HeadStart = m_Begin = 0;
            m_End = carriageReturn ? 1 : 0;
            if (carriageReturn) Buffer()[0] = '\r';
            // The idle time counts from the end of the last request: empty
            // lines do not extend it.
            if (m_Deadline == CClock::time_point::max()) SetDeadline(CClock::now() + settings.m_IdleConnection);
            if (!carriageReturn) return AwaitRequest();
            StartRead();
            return {};
        }
        if (!m_Head) m_Head = TakeRequestHead();
        m_Head->Reset();
        m_Parser = std::make_unique<CRequestParser>(*m_Head, settings);
        m_HeadStart = m_Begin;
        SetDeadline(CClock::now() + settings.m_HeaderWait);
    }
    for (;;) {
        boost::system::error_code error;
        std::size_t consumed = m_Parser->Put(Buffer() + m_HeadStart, Buffer() + m_Begin, m_End - m_Begin, error);
        m_Begin += consumed;
        if (error == boost::beast::http::error::need_more) {
            std::size_t headBytes = m_End - m_HeadStart;
            if (headBytes >= settings.m_MaxHeadBytes) return SendErrorPage(EErrorPage::RequestTooLong);
            if (m_Head->m_TargetLength == 0 && headBytes > settings.m_MaxFieldBytes)
                return SendErrorPage(EErrorPage::UrlTooLong);
            if (!MakeReadRoom(m_HeadStart)) return SendErrorPage(m_RoomProblem);
            StartRead();
            return {};
        }
        if (error) {
            std::string_view head(Buffer() + m_HeadStart, m_End - m_HeadStart);
            return SendErrorPage(m_Parser->FailurePage(error, head));
        }
        if (m_Parser->is_header_done()) return HeadComplete();
        if (consumed == 0) return SendErrorPage(EErrorPage::BadRequest);
    }
}

CConnection::CWake CConnection::HeadComplete() {
    m_Head->m_HeadLength = static_cast<std::uint32_t>(m_Begin - m_HeadStart);
    const char* base = Buffer() + m_HeadStart;
    bool hasHost = m_Head->Known(HttpHeaderHost).m_Count != 0;
    if (m_Head->m_Version >= 11 && !hasHost) return SendErrorPage(EErrorPage::InvalidHostname);

    CCookInput input;
    input.m_Target = m_Head->Text(base, m_Head->m_Target, m_Head->m_TargetLength);
    input.m_HasHost = hasHost;
    input.m_Host = m_Head->FirstValue(base, HttpHeaderHost);
    input.m_LocalPort = m_LocalPort;
    // Only a request without a Host names the server by its address: the
    // text is made for it alone, not kept by every connection.
    std::string localHost;
    if (!hasHost) {
        CAddress local = AddressOf(m_Local.m_Any);
        localHost = AddressHostText(local.m_Family, local.m_Bytes.data());
    }
    input.m_LocalHost = localHost;
    input.m_AllowAsterisk = m_Head->m_Verb == HttpVerbOPTIONS;
    input.m_Secure = m_Tls != nullptr;
    switch (CookUrl(input, m_Head->m_Url, m_Head->m_Scratch)) {
        case ECookError::None:
            break;
        case ECookError::InvalidHostname:
            return SendErrorPage(EErrorPage::InvalidHostname);
        case ECookError::UrlTooLong:
            return SendErrorPage(EErrorPage::UrlTooLong);
        case ECookError::InvalidUrl:
            return SendErrorPage(EErrorPage::InvalidUrl);
    }
    CRouteResult route = m_Layer.Route(m_Head->m_Url, m_Local.m_Any, m_LocalPort);
    if (route.m_Page != EErrorPage::None) return SendErrorPage(route.m_Page);

    m_Queue = route.m_Queue;
    m_UrlContext = route.m_Context;
    m_BodyRemaining = m_Head->m_HasContentLength ? m_Head->m_ContentLength : 0;
    m_BodyDone = !m_Head->m_Chunked && m_BodyRemaining == 0;
    m_ContinueSent = false;
    m_ResponseStarted = false;
    m_CloseAfter = false;
    m_RequestId = 0;
    ClearDeadline();
    if (!m_BodyDone) return StartBody();
    return Queue();
}

// Queued only once the queue has it: a request the queue refuses is
// answered from the phase it was read in. Nothing reaches it through the
// queue before the lock is released.
CConnection::CWake CConnection::Queue() {
    ClearDeadline();
    bool wake = false;
    if (m_Queue->Push(Self(), wake) != CRequestQueue::EPush::Queued) {
        m_Queue = nullptr;
        return SendErrorPage(EErrorPage::ServiceUnavailable);
    }
    MoveTo(EPhase::Queued);
    return CWake(wake ? m_Queue : nullptr);
}

CConnection::CWake CConnection::SendErrorPage(EErrorPage page) {
    MoveTo(EPhase::Closing);
    SetUnanswered(false);
    ReleaseBodySlot();
    m_Parser.reset();
    m_HeadOut.clear();
    AppendErrorPage(page, m_HeadOut);
    SetOnePiece(m_HeadOut.data(), m_HeadOut.size());
    m_ResponseStart = CClock::now();
    m_SendCheckArmed = false;
    m_ResponseHanded = m_HeadOut.size();
    if (!Transmit(m_Pieces)) {
        Abort();
        return {};
    }
    // The page may already be out, and the linger begun, inside Transmit.
    if (m_Phase == EPhase::Closing && !Sending()) BeginLinger();
    return {};
}

// ---------------------------------------------------------------- delivery

ULONG CConnection::Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                           ULONG* bytes) {
    CMutexLock lock(m_Mutex);
    if (id == 0) {
        if (m_Phase != EPhase::Queued) return ERROR_CONNECTION_INVALID;
        m_RequestId = m_Layer.NewRequestId(m_Slot);
    } else {
        if (m_Phase != EPhase::MoreData || m_RequestId != id || m_Queue != &queue) return ERROR_CONNECTION_INVALID;
        // A client that went away since the first call: its request is gone.
        // One that only shut its sending side (a FIN, no reset) still waits
        // for the answer, as it would for a request that fit the first call.
        pollfd probe{m_Fd, 0, 0};
        if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR)) != 0) {
            Abort();
            return ERROR_CONNECTION_INVALID;
        }
    }
    const char* base = Buffer() + m_HeadStart;
    CRequestIdentity identity;
    identity.m_ConnectionId = m_ConnectionId;
    identity.m_RequestId = m_RequestId;
    identity.m_UrlContext = m_UrlContext;
    identity.m_Remote = &m_Remote;
    identity.m_RemoteLength = m_RemoteLength;
    identity.m_Local = &m_Local;
    identity.m_LocalLength = m_LocalLength;
    identity.m_Ssl = m_Tls ? &m_Tls->Facts() : nullptr;
    CRequestBody body;
    bool copy = (flags & (HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY | HTTP_RECEIVE_REQUEST_FLAG_FLUSH_BODY)) != 0;
    bool fromStore = Stored() != 0;
    if (copy && fromStore) {
        body.m_Bytes = m_Body.get() + m_BodyTaken;
        body.m_Length = Stored();
    } else if (copy && !m_Head->m_Chunked && !m_BodyDone) {
        body.m_Bytes = Buffer() + m_Begin;
        body.m_Length = static_cast<std::size_t>(std::min<std::uint64_t>(m_End - m_Begin, m_BodyRemaining));
    }
    if (fromStore)
        body.m_More = !m_BodyDone || Stored() > body.m_Length;
    else
        body.m_More = !m_BodyDone && (m_Head->m_Chunked || m_BodyRemaining > body.m_Length);

    std::size_t needed = MeasureRequest(*m_Head, base, identity, body);
    *bytes = static_cast<ULONG>(needed);
    if (needed > length) {
        std::memset(buffer, 0, std::min<std::size_t>(length, sizeof(HTTP_REQUEST)));
        auto* request = static_cast<HTTP_REQUEST*>(buffer);
        request->ConnectionId = m_ConnectionId;
        request->RequestId = m_RequestId;
        // Fetched again and still short: it stays where it is.
        if (m_Phase == EPhase::Queued) MoveTo(EPhase::MoreData);
        return ERROR_MORE_DATA;
    }
    WriteRequest(*m_Head, base, identity, body, buffer);
    if (fromStore) {
        m_BodyTaken += body.m_Length;
    } else {
        m_Begin += body.m_Length;
        m_BodyRemaining -= body.m_Length;
        if (!m_Head->m_Chunked && m_BodyRemaining == 0) m_BodyDone = true;
    }
    MoveTo(EPhase::Application);
    SetUnanswered(true);
    if (m_BodyDone) ReleaseBodySlot();
    m_HeldSince = CClock::now();
    // From here the body's arrival rate counts what the application waits.
    m_Rate.Start(m_HeldSince, m_Layer.Settings().m_ReceiveGrace, m_Layer.Settings().m_MinReceiveRate);
    SetLazyDeadline(m_HeldSince + kClientCheck);
    return NO_ERROR;
}

// While a request is with the application nothing reads the socket, so a
// client that went away would go unnoticed, and its connection kept, for as
// long as the application holds a request it may never answer (a handler that
// failed). A request held longer than kClientCheck looks for its client every
// kClientCheck: one that reset is let go at once. A FIN cannot be told from a
// half-close by a client that still waits for its answer, so a client that
// closed its side is let go only once the request has gone unanswered for the
// idle time. (An error wait on the socket would notice a reset at once, but
// it costs Asio a system call on every later read of the connection.)
void CConnection::CheckClient() {
    pollfd state{m_Fd, POLLRDHUP, 0};
    ::poll(&state, 1, 0);
    if ((state.revents & (POLLERR | POLLHUP)) != 0) return Abort(true);
    CClock::time_point now = CClock::now();
    if ((state.revents & POLLRDHUP) != 0 && now - m_HeldSince >= m_Layer.Settings().m_IdleConnection) return Abort();
    SetDeadline(now + kClientCheck);
}

ULONG CConnection::CheckRequest(const CRequestQueue& queue, HTTP_REQUEST_ID id) const {
    if (m_Phase != EPhase::Application || m_RequestId != id || m_Queue != &queue) return ERROR_CONNECTION_INVALID;
    return NO_ERROR;
}

// ---------------------------------------------------------------- reading ahead

bool CConnection::ChargeBuffers(std::size_t readCapacity, std::size_t bodyCapacity, bool force) {
    std::uint64_t wanted = (readCapacity > kInitialBuffer ? readCapacity - kInitialBuffer : 0) + bodyCapacity;
    // The count is shared by every thread: no change, no write to it.
    if (wanted == m_Charged) return true;
    if (wanted > m_Charged) {
        if (!m_Layer.ChargePending(wanted - m_Charged, force)) return false;
    } else {
        m_Layer.ReleasePending(m_Charged - wanted);
    }
    m_Charged = wanted;
    return true;
}

void CConnection::ReleaseCharges() {
    m_Layer.ReleasePending(m_Charged);
    m_Charged = 0;
}

// ---------------------------------------------------------------- after the response

CConnection::CWake CConnection::CompleteResponse() {
    m_RequestId = 0;
    ReleaseBodySlot();
    if (MustCloseAfterResponse()) m_CloseAfter = true;
    MoveTo(EPhase::Finishing);
    if (Sending()) return {};
    return AfterResponse();
}

CConnection::CWake CConnection::AfterResponse() {
    // A client that asked for the close and has nothing more on its way only
    // waits for the end of the stream; lingering for its own close would cost
    // a wake-up, a read and a timer per connection for nothing.
    if (m_CloseAfter && m_Head->m_CloseRequested && m_BodyDone && m_Begin == m_End) {
        Abort();
        return {};
    }
    if (m_CloseAfter) {
        BeginLinger();
        return {};
    }
    if (!m_BodyDone) {
        MoveTo(EPhase::Draining);
        m_DrainLeft = m_Layer.Settings().m_DrainBytes;
        return Drain();
    }
    return NextRequest();
}

CConnection::CWake CConnection::NextRequest() {
    MoveTo(EPhase::Head);
    ClearDeadline();
    m_Parser.reset();
    m_Queue = nullptr;
    m_ResponseStarted = false;
    m_CloseAfter = false;
    ReleaseStore();
    // An idle kept-alive connection holds only a small buffer.
    if (m_Capacity > kInitialBuffer && m_End - m_Begin <= kInitialBuffer) {
        MoveBuffer(kInitialBuffer, m_Begin);
        ChargeBuffers(m_Capacity, 0, true);
    }
    if (m_Begin != 0) CompactBuffer(m_Begin);
    m_HeadStart = 0;
    return ProcessHead();
}

void CConnection::SetUnanswered(bool unanswered) {
    if (m_Unanswered == unanswered) return;
    m_Unanswered = unanswered;
    m_Layer.CountUnanswered(unanswered);
}

CConnection::CWake CConnection::OnDrained() {
    switch (m_Phase) {
        case EPhase::Finishing:
            return AfterResponse();
        case EPhase::Closing:
            BeginLinger();
            break;
        case EPhase::Application:
            SetLazyDeadline(CClock::now() + kClientCheck);
            break;
        default:
            break;
    }
    return {};
}

// ---------------------------------------------------------------- ending

void CConnection::Abandon(const CRequestQueue& queue) {
    CMutexLock lock(m_Mutex);
    if (m_Queue != &queue) return;
    if (m_Phase == EPhase::Queued || m_Phase == EPhase::MoreData || m_Phase == EPhase::Application) Abort(true);
}

void CConnection::Close() {
    CMutexLock lock(m_Mutex);
    Abort();
}

bool CConnection::CloseIfIdle() {
    CMutexLock lock(m_Mutex);
    if (m_Phase != EPhase::Head || m_IdleSince.load(std::memory_order_relaxed) == 0) return false;
    Abort();
    return true;
}

bool CConnection::Delivering() {
    CMutexLock lock(m_Mutex);
    return m_Phase != EPhase::Dead && m_Phase != EPhase::Application && m_Phase != EPhase::MoreData && Sending();
}

// Closing does not reset the connection under a response the client has
// not read yet.
void CConnection::BeginLinger() {
    MoveTo(EPhase::Lingering);
    m_Parser.reset();
    boost::system::error_code ignored;
    if (m_Tls) m_Tls->Shutdown();
    m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_LingerLeft = std::max<std::uint64_t>(1, m_Layer.Settings().m_DrainBytes);
    m_HeadStart = m_Begin = m_End = 0;
    SetDeadline(CClock::now() + m_Layer.Settings().m_LingerTime);
    StartRead();
}

void CConnection::Abort(bool reset) {
    if (m_Phase == EPhase::Dead) return;
    MoveTo(EPhase::Dead);
    m_RequestId = 0;
    SetUnanswered(false);
    LeaveBodySlots();
    boost::system::error_code ignored;
    // A reset discards what the kernel still holds for a client that stopped
    // reading, instead of waiting behind it.
    // Set directly: Asio clears a linger option it set itself when it closes.
    if (reset) {
        linger hard{1, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (m_Tls) {
        m_Tls->Shutdown();
    }
    // The descriptor stays open until the last reference goes: a thread may
    // still be polling it, and its number must not be reused under it.
    m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_Socket.cancel(ignored);
    m_Sweep.Remove(*this);
    m_TimerWaiting = false;
    m_Output.Clear();
    WakeSender();
    m_Parser.reset();
    m_Body.reset();
    m_BodyCapacity = m_BodyStored = m_BodyTaken = 0;
    ReleaseCharges();
    m_Layer.Connections().Remove(m_Slot, this);
}

// ---------------------------------------------------------------- timer

// A later deadline leaves the sweep's entry where it is: it expires early,
// and the check finds the deadline later and sets it again.
void CConnection::SetDeadline(CClock::time_point deadline) {
    m_Deadline = deadline;
    if (m_Phase == EPhase::Dead) return;
    if (m_TimerWaiting && m_TimerExpiry <= deadline) return;
    m_TimerExpiry = deadline;
    m_TimerWaiting = true;
    m_Sweep.Set(*this, deadline);
}

void CConnection::SetLazyDeadline(CClock::time_point deadline) {
    if (m_TimerWaiting) {
        m_Deadline = deadline;
        return;
    }
    SetDeadline(deadline);
}

// The sweep has taken the entry out of line by now. A deadline set since it
// did, while m_TimerWaiting still said it waited, is taken up here.
void CConnection::Expired() {
    CMutexLock lock(m_Mutex);
    if (m_Phase == EPhase::Dead) return;
    m_TimerWaiting = false;
    if (m_Deadline == CClock::time_point::max()) return;
    if (CClock::now() < m_Deadline) return SetDeadline(m_Deadline);
    ClearDeadline();
    switch (m_Phase) {
        case EPhase::Head:
            // An idle keep-alive connection ends quietly; a head that stopped
            // arriving is cut off.
            Abort(m_Parser != nullptr);
            break;
        case EPhase::Lingering:
            Abort();
            break;
        case EPhase::Body:  // entity body, minimum receive rate
            if (m_SlotWaiting)
                CheckWaitingClient();
            else
                Abort(true);
            break;
        case EPhase::Draining:  // entity body
            Abort(true);
            break;
        case EPhase::Finishing:  // minimum send rate
        case EPhase::Closing:
            if (m_Flushing)
                CheckSendRate();
            else
                Abort(true);
            break;
        case EPhase::Application:
            // A response below the minimum send rate is cut off.
            if (m_Flushing)
                CheckSendRate();
            else
                CheckClient();
            break;
        default:
            break;
    }
}

}  // namespace Platform::Http
