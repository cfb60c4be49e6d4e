#include "platform/http/Connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/HostName.h"
#include "platform/http/HttpLayer.h"
#include "platform/http/RequestQueue.h"
#include "platform/http/RequestWriter.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

namespace {

// Every connection holds this much while idle, so it is kept small; a head
// that does not fit makes the buffer grow for that connection only.
constexpr std::size_t kInitialBuffer = 4096;
// A body the application takes in small pieces is read ahead this much at a
// time; the buffer goes back to its first size before the next request.
constexpr std::size_t kBodyBuffer = 32768;
// The send-rate deadline of a wait for a full socket counts this much more.
constexpr std::size_t kFileBlock = 16384;
constexpr std::size_t kMaxIov = 64;
// An application thread whose response fills the socket waits for it to
// take more, and sends on itself, as long as the client keeps up: each wait
// at most kSenderWaitMs, and no longer than kSenderTime in one call. A slower
// client, or a longer response, gets the rest sent by the I/O threads, and
// so does a rest of file ranges at once while other requests are unanswered.
constexpr int kSenderWaitMs = 10;
constexpr std::chrono::milliseconds kSenderTime{1000};
// How often a request held by the application looks for its client.
constexpr std::chrono::seconds kClientCheck{1};
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Every response may take this long whatever its rate; a client that keeps
// just above the rate is looked at again this often.
constexpr std::chrono::seconds kMinSendTime{1};
constexpr std::chrono::milliseconds kSendCheck{250};

// A v4-mapped address from a dual-stack socket reads as the IPv4 address.
void StoreAddress(const boost::asio::ip::tcp::endpoint& endpoint, CSocketAddress& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    boost::asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(endpoint.port());
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.port());
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), 16);
        in6->sin6_scope_id = address.to_v6().scope_id();
        length = sizeof(sockaddr_in6);
    }
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Copies what is left of `pieces` from [index, offset), up to `room` bytes:
// the plaintext of one TLS record. -1 when a file cannot be read or is
// shorter than its range.
ssize_t GatherPieces(const std::vector<CBodyPiece>& pieces, std::size_t index, std::uint64_t offset, char* target,
                     std::size_t room) {
    std::size_t used = 0;
    for (; index < pieces.size() && used < room; ++index, offset = 0) {
        const CBodyPiece& piece = pieces[index];
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.m_Length - offset, room - used));
        if (!piece.IsFile()) {
            std::memcpy(target + used, piece.m_Bytes + offset, take);
        } else {
            for (std::size_t done = 0; done < take;) {
                ssize_t count = ::pread(piece.m_Fd, target + used + done, take - done,
                                        static_cast<off_t>(piece.m_Offset + offset + done));
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) return -1;
                done += static_cast<std::size_t>(count);
            }
        }
        used += take;
    }
    return static_cast<ssize_t>(used);
}

// The same over what the layer holds to send.
ssize_t GatherOutput(const COutput& output, char* target, std::size_t room) {
    std::size_t used = 0;
    for (const COutput::CItem& item : output.Items()) {
        if (used == room) break;
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(item.Remaining(), room - used));
        if (!item.IsFile()) {
            std::memcpy(target + used, item.m_Bytes.data() + item.m_Offset, take);
        } else {
            for (std::size_t done = 0; done < take;) {
                ssize_t count =
                    ::pread(item.m_Fd, target + used + done, take - done, static_cast<off_t>(item.m_FileOffset + done));
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) return -1;
                done += static_cast<std::size_t>(count);
            }
        }
        used += take;
    }
    return static_cast<ssize_t>(used);
}

// Zero-length memory pieces cost nothing to hand over.
bool OnlyFilesFrom(const std::vector<CBodyPiece>& pieces, std::size_t index) {
    return std::all_of(pieces.begin() + static_cast<std::ptrdiff_t>(index), pieces.end(),
                       [](const CBodyPiece& piece) { return piece.IsFile() || piece.m_Length == 0; });
}

}  // namespace

CConnection::CConnection(CHttpLayer& layer, boost::asio::ip::tcp::socket socket)
    : m_Layer(layer), m_Socket(std::move(socket)), m_Sweep(layer.SweepFor(m_Socket.get_executor())), m_Output() {}

CConnection::~CConnection() {
    m_Sweep.Remove(*this);
    SetUnanswered(false);
    ReleaseCharges();
}

void CConnection::SetSecure(std::unique_ptr<CTlsStream> tls) {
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
                                     if (body)
                                         self->OnBodyRead(error, count);
                                     else
                                         self->OnRead(error, count);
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
        if (body)
            self->OnBodyRead(error, read);
        else
            self->OnRead(error, read);
    });
}

void CConnection::OnTlsReadable(const boost::system::error_code& error, char* target, std::size_t size, bool body) {
    CLock lock(m_Mutex);
    if (m_Phase == EPhase::Dead) {
        m_ReadPending = false;
        return;
    }
    if (!error) return ReadSome(target, size, body);
    lock.unlock();
    if (body)
        OnBodyRead(error, 0);
    else
        OnRead(error, 0);
}

CConnection::CWakeAfter::~CWakeAfter() {
    if (CRequestQueue* queue = m_Connection.m_Wake.exchange(nullptr, std::memory_order_relaxed)) queue->Wake();
}

// The socket comes with TCP_NODELAY from its listener, and its addresses from
// accept: each system call saved here is saved on every connection. It runs
// on the I/O thread that accepted the connection, which is the connection's.
void CConnection::Start(std::uint32_t slot, HTTP_CONNECTION_ID id, const boost::asio::ip::tcp::endpoint* knownLocal,
                        const boost::asio::ip::tcp::endpoint& remote) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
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
    ProcessHead();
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
    m_Socket.async_read_some(
        boost::asio::buffer(Buffer() + m_End, m_Capacity - m_End),
        [self = Self()](const boost::system::error_code& error, std::size_t count) { self->OnRead(error, count); });
}

void CConnection::OnRead(const boost::system::error_code& error, std::size_t count) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
    m_ReadPending = false;
    if (m_Phase == EPhase::Dead) return;
    if (error || count == 0) {
        // The client closed or reset its side. Nothing is in the application's
        // hands in any phase that reads, so the connection simply ends.
        Abort();
        return;
    }
    m_End += count;
    switch (m_Phase) {
        case EPhase::Head:
            ProcessHead();
            break;
        case EPhase::Body:
            m_BodyArrived += count;
            ReadAhead();
            break;
        case EPhase::Draining:
            Drain();
            break;
        case EPhase::Lingering:
            if (count >= m_LingerLeft) {
                Abort();
                return;
            }
            m_LingerLeft -= count;
            m_Begin = m_End = 0;
            StartRead();
            break;
        default:
            break;
    }
}

// An idle connection holds neither a read buffer nor a request head: it
// waits for readability and takes both when bytes arrive, as many servers
// with ten thousands of idle clients do. The reactor's readiness is
// edge-triggered, yet a readiness wait does not miss bytes that came while
// nothing waited: starting it re-arms the socket's registration, and the
// kernel reports a socket that is readable already at once. So no peek
// looks first; the re-arm is the one system call the wait costs.
void CConnection::AwaitRequest() {
    if (m_ReadPending || m_Phase == EPhase::Dead) return;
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
    m_Socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [self = Self()](const boost::system::error_code& error) { self->OnReadable(error); });
}

// Over TLS the read itself is the probe: it takes what OpenSSL already holds
// (which no wait on the socket would see) and what the socket has, in one
// system call, and an idle session gives its buffer back when it finds
// nothing.
void CConnection::AwaitTlsRequest() {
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
    if (count == 0 || !WouldBlock(errno)) return Abort();
    m_ReadPending = true;
    m_Socket.async_wait(
        m_Tls->WantsWrite() ? boost::asio::ip::tcp::socket::wait_write : boost::asio::ip::tcp::socket::wait_read,
        [self = Self()](const boost::system::error_code& error) { self->OnReadable(error); });
}

void CConnection::OnReadable(const boost::system::error_code& error) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
    m_ReadPending = false;
    if (m_Phase == EPhase::Dead) return;
    if (error) return Abort();
    if (m_Phase != EPhase::Head) return StartRead();
    m_Capacity = kInitialBuffer;
    m_Buffer = std::make_unique<char[]>(m_Capacity);
    ssize_t count;
    do {
        count = Receive(Buffer(), m_Capacity);
    } while (count < 0 && errno == EINTR);
    if (count == 0 || (count < 0 && !WouldBlock(errno))) return Abort();
    m_HeadStart = m_Begin = 0;
    m_End = count > 0 ? static_cast<std::size_t>(count) : 0;
    ProcessHead();
}

// Makes room at the buffer's end, keeping [keepFrom, m_End). False when the
// kept bytes already fill the largest buffer allowed.
bool CConnection::MakeReadRoom(std::size_t keepFrom) {
    if (m_End < m_Capacity) return true;
    std::size_t kept = m_End - keepFrom;
    if (keepFrom > 0 && kept < m_Capacity / 2) {
        std::memmove(Buffer(), Buffer() + keepFrom, kept);
        m_HeadStart -= std::min(m_HeadStart, keepFrom);
        m_Begin -= keepFrom;
        m_End = kept;
        return true;
    }
    std::size_t limit = m_Layer.Settings().m_MaxHeadBytes + kInitialBuffer;
    if (m_Capacity >= limit) {
        m_RoomProblem = EErrorPage::RequestTooLong;
        if (keepFrom == 0) return false;
        std::memmove(Buffer(), Buffer() + keepFrom, kept);
        m_HeadStart -= std::min(m_HeadStart, keepFrom);
        m_Begin -= keepFrom;
        m_End = kept;
        return true;
    }
    std::size_t capacity = std::min(limit, m_Capacity * 2);
    // Beyond the memory all unfinished requests may hold: busy, not too long.
    if (!ChargeBuffers(capacity, m_BodyCapacity, false)) {
        m_RoomProblem = EErrorPage::ServiceUnavailable;
        return false;
    }
    auto larger = std::make_unique<char[]>(capacity);
    std::memcpy(larger.get(), Buffer() + keepFrom, kept);
    m_Buffer = std::move(larger);
    m_Capacity = capacity;
    m_HeadStart -= std::min(m_HeadStart, keepFrom);
    m_Begin -= keepFrom;
    m_End = kept;
    return true;
}

// Only with nothing buffered: the head is delivered by then, and nothing
// needs keeping.
void CConnection::GrowForBody() {
    if (m_Capacity >= kBodyBuffer || m_Begin != m_End) return;
    ChargeBuffers(kBodyBuffer, m_BodyCapacity, true);
    m_Buffer = std::make_unique<char[]>(kBodyBuffer);
    m_Capacity = kBodyBuffer;
    m_HeadStart = m_Begin = m_End = 0;
}

void CConnection::ProcessHead() {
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
            if (carriageReturn) {
                StartRead();
            } else {
                AwaitRequest();
            }
            return;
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
            return;
        }
        if (error) {
            std::string_view head(Buffer() + m_HeadStart, m_End - m_HeadStart);
            return SendErrorPage(m_Parser->FailurePage(error, head));
        }
        if (m_Parser->is_header_done()) return HeadComplete();
        if (consumed == 0) return SendErrorPage(EErrorPage::BadRequest);
    }
}

void CConnection::HeadComplete() {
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
        if (m_Local.m_Any.sa_family == AF_INET)
            localHost = AddressHostText(AF_INET, &m_Local.m_V4.sin_addr);
        else
            localHost = AddressHostText(AF_INET6, &m_Local.m_V6.sin6_addr);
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
    m_BodyStart = CClock::now();
    m_BodyWaited = CClock::duration::zero();
    m_BodyArrived = 0;
    ClearDeadline();
    // A body the client sends only once it is asked for ("100 Continue") is
    // left to the application, which decides whether to ask.
    if (!m_BodyDone && !m_Head->m_Expect100 && m_Layer.Settings().m_BodyReadAhead != 0) {
        m_Phase = EPhase::Body;
        return ReadAhead();
    }
    Queue();
}

void CConnection::Queue() {
    m_Phase = EPhase::Queued;
    ClearDeadline();
    bool wake = false;
    if (m_Queue->Push(Self(), wake) != CRequestQueue::EPush::Queued) {
        m_Queue = nullptr;
        SendErrorPage(EErrorPage::ServiceUnavailable);
        return;
    }
    if (wake) m_Wake.store(m_Queue, std::memory_order_relaxed);
}

void CConnection::SendErrorPage(EErrorPage page) {
    m_Phase = EPhase::Closing;
    SetUnanswered(false);
    m_Parser.reset();
    m_HeadOut.clear();
    AppendErrorPage(page, m_HeadOut);
    m_Pieces.clear();
    CBodyPiece piece;
    piece.m_Bytes = m_HeadOut.data();
    piece.m_Length = m_HeadOut.size();
    m_Pieces.push_back(piece);
    m_ResponseStart = CClock::now();
    m_SendCheckArmed = false;
    m_ResponseHanded = piece.m_Length;
    if (!Transmit(m_Pieces)) return Abort();
    // The page may already be out, and the linger begun, inside Transmit.
    if (m_Phase == EPhase::Closing && !Sending()) BeginLinger();
}

// ---------------------------------------------------------------- delivery

ULONG CConnection::Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                           ULONG* bytes) {
    CLock lock(m_Mutex);
    if (id == 0) {
        if (m_Phase != EPhase::Queued) return ERROR_CONNECTION_INVALID;
        m_RequestId = m_Layer.NewRequestId(m_Slot);
    } else {
        if (m_Phase != EPhase::MoreData || m_RequestId != id || m_Queue != &queue) return ERROR_CONNECTION_INVALID;
        // A client that went away since the first call: its request is gone.
        pollfd probe{m_Fd, POLLRDHUP, 0};
        if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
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
        m_Phase = EPhase::MoreData;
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
    m_Phase = EPhase::Application;
    SetUnanswered(true);
    // From here the body's arrival rate counts what the application waits.
    m_BodyStart = CClock::now();
    m_BodyWaited = CClock::duration::zero();
    m_BodyArrived = 0;
    m_HeldSince = CClock::now();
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

// ---------------------------------------------------------------- body

std::uint64_t CConnection::BufferedBodyBytes() const {
    std::uint64_t buffered = m_End - m_Begin;
    return m_Head->m_Chunked ? buffered : std::min(buffered, m_BodyRemaining);
}

CConnection::EBody CConnection::TakeBody(char* target, std::size_t capacity, std::size_t& taken) {
    taken = 0;
    if (m_BodyDone) return EBody::Ok;
    if (!m_Head->m_Chunked) {
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>({m_End - m_Begin, m_BodyRemaining, capacity}));
        if (target != nullptr && count != 0) std::memcpy(target, Buffer() + m_Begin, count);
        m_Begin += count;
        m_BodyRemaining -= count;
        taken = count;
        if (m_BodyRemaining == 0) m_BodyDone = true;
    } else {
        m_Parser->SetSink(target, capacity);
        while (m_Begin < m_End) {
            boost::system::error_code error;
            std::size_t consumed = m_Parser->Put(Buffer() + m_Begin, Buffer() + m_Begin, m_End - m_Begin, error);
            m_Begin += consumed;
            if (error == boost::beast::http::error::need_more) {
                // Framing that can never complete is answered now, not when
                // the buffer or a timer runs out.
                m_BodyError = m_Parser->PendingFramingProblem(Buffer() + m_Begin, m_End - m_Begin);
                if (m_BodyError != EErrorPage::None) return EBody::Failed;
                break;
            }
            if (error) {
                m_BodyError = m_Parser->FailurePage(error, {});
                return EBody::Failed;
            }
            if (m_Parser->is_done()) {
                m_BodyDone = true;
                break;
            }
            if (consumed == 0) break;  // the target is full
        }
        // Draining counts what it discarded.
        taken = target != nullptr ? m_Parser->SinkUsed() : 0;
    }
    // Until the request is delivered its head stays where it is.
    if (m_Begin == m_End && m_Phase != EPhase::Body) m_HeadStart = m_Begin = m_End = 0;
    return EBody::Ok;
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

// Room in the store for `target` bytes in all, grown as the body arrives so
// that a length announced is not memory held before its bytes come.
bool CConnection::GrowStore(std::size_t target) {
    if (m_BodyStored < m_BodyCapacity || m_BodyCapacity >= target) return true;
    std::size_t capacity = std::min(target, std::max<std::size_t>(16384, m_BodyCapacity * 2));
    if (!ChargeBuffers(m_Capacity, capacity, false)) return false;
    auto larger = std::make_unique<char[]>(capacity);
    if (m_BodyStored != 0) std::memcpy(larger.get(), m_Body.get(), m_BodyStored);
    m_Body = std::move(larger);
    m_BodyCapacity = capacity;
    return true;
}

void CConnection::ReleaseStore() {
    if (m_BodyCapacity == 0) return;
    m_Body.reset();
    m_BodyCapacity = m_BodyStored = m_BodyTaken = 0;
    ChargeBuffers(m_Capacity, 0, true);
}

// A body must arrive at the minimum rate once its grace time is over, and
// with no gap longer than the entity-body time.
CConnection::CClock::time_point CConnection::ArrivalDeadline() const {
    const CHttpSettings& settings = m_Layer.Settings();
    auto earned =
        std::chrono::milliseconds(m_BodyArrived * 1000 / std::max<std::uint64_t>(1, settings.m_MinReceiveRate));
    return std::min(CClock::now() + settings.m_EntityBody, m_BodyStart + settings.m_ReceiveGrace + earned);
}

// On the I/O thread: the body goes into the store until it is whole or the
// bound is reached, and only then is the request queued, so an application
// thread never waits for a small body that has not arrived.
void CConnection::ReadAhead() {
    const std::uint64_t bound = m_Layer.Settings().m_BodyReadAhead;
    for (;;) {
        std::size_t target =
            m_Head->m_Chunked
                ? static_cast<std::size_t>(bound)
                : static_cast<std::size_t>(std::min<std::uint64_t>(bound, m_BodyStored + m_BodyRemaining));
        if (m_BodyDone || m_BodyStored >= target) return Queue();
        if (!GrowStore(target)) return SendErrorPage(EErrorPage::ServiceUnavailable);
        std::size_t taken = 0;
        std::size_t room = std::min(target, m_BodyCapacity) - m_BodyStored;
        if (TakeBody(m_Body.get() + m_BodyStored, room, taken) == EBody::Failed) return SendErrorPage(m_BodyError);
        m_BodyStored += taken;
        if (taken == 0 && !m_BodyDone) break;
    }
    SetDeadline(ArrivalDeadline());
    if (!m_Head->m_Chunked) return StartBodyRead();
    // Chunked: framing bytes come through the read buffer, after the head.
    std::size_t headEnd = m_HeadStart + m_Head->m_HeadLength;
    if (m_Begin > headEnd) {
        std::memmove(Buffer() + headEnd, Buffer() + m_Begin, m_End - m_Begin);
        m_End -= m_Begin - headEnd;
        m_Begin = headEnd;
    }
    if (!MakeReadRoom(m_HeadStart)) return SendErrorPage(m_RoomProblem);
    StartRead();
}

// A Content-Length body is read straight into the store, and never past its
// end, so a pipelined request after it stays in the socket.
void CConnection::StartBodyRead() {
    if (m_ReadPending || m_Phase == EPhase::Dead) return;
    std::size_t target = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_Layer.Settings().m_BodyReadAhead, m_BodyStored + m_BodyRemaining));
    std::size_t want = std::min(target, m_BodyCapacity) - m_BodyStored;
    m_ReadPending = true;
    if (m_Tls) return ReadSome(m_Body.get() + m_BodyStored, want, true);
    m_Socket.async_read_some(
        boost::asio::buffer(m_Body.get() + m_BodyStored, want),
        [self = Self()](const boost::system::error_code& error, std::size_t count) { self->OnBodyRead(error, count); });
}

void CConnection::OnBodyRead(const boost::system::error_code& error, std::size_t count) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
    m_ReadPending = false;
    if (m_Phase != EPhase::Body) return;
    if (error || count == 0) return Abort();
    m_BodyStored += count;
    m_BodyArrived += count;
    m_BodyRemaining -= count;
    if (m_BodyRemaining == 0) m_BodyDone = true;
    ReadAhead();
}

ULONG CConnection::ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                               ULONG* bytes) {
    CLock lock(m_Mutex);
    *bytes = 0;
    if (ULONG check = CheckRequest(queue, id); check != NO_ERROR) return check;
    if (m_BodyDone && Stored() == 0) return ERROR_HANDLE_EOF;
    m_HeldSince = CClock::now();
    auto* target = static_cast<char*>(buffer);
    std::size_t got = 0;
    bool fill = (flags & HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER) != 0;
    // What was read ahead comes first.
    if (Stored() != 0) {
        got = std::min<std::size_t>(length, Stored());
        std::memcpy(target, m_Body.get() + m_BodyTaken, got);
        m_BodyTaken += got;
        if (Stored() == 0) ReleaseStore();
        if (got == length || m_BodyDone || !fill) {
            *bytes = static_cast<ULONG>(got);
            return NO_ERROR;
        }
    }
    if (m_Head->m_Expect100 && !m_ContinueSent && !m_ResponseStarted) {
        // The client waits for this before it sends the body.
        m_ContinueSent = true;
        m_Pieces.clear();
        CBodyPiece piece;
        piece.m_Bytes = kContinue;
        piece.m_Length = sizeof kContinue - 1;
        m_Pieces.push_back(piece);
        if (!Transmit(m_Pieces)) {
            Abort();
            return ERROR_CONNECTION_INVALID;
        }
    }
    const CHttpSettings& settings = m_Layer.Settings();
    // A framing fault gets a clear answer when no response has begun; the
    // request is over either way.
    auto failed = [&](EErrorPage page) {
        if (!m_ResponseStarted && !Sending())
            SendErrorPage(page);
        else
            Abort();
        m_RequestId = 0;
        SetUnanswered(false);
        return ERROR_CONNECTION_INVALID;
    };
    while (got < length && !m_BodyDone) {
        std::size_t taken = 0;
        if (TakeBody(target + got, length - got, taken) == EBody::Failed) return failed(m_BodyError);
        got += taken;
        if (m_BodyDone || got == length || (got != 0 && !fill)) break;

        // Nothing buffered: a Content-Length body goes straight from the
        // socket into the caller's buffer, a chunked one through ours.
        ssize_t count;
        if (!m_Head->m_Chunked) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - got, m_BodyRemaining));
            if (m_BodyRemaining > want && want < kBodyBuffer / 2) {
                // Small pieces of a larger body: one read serves many calls.
                GrowForBody();
                std::size_t ahead = static_cast<std::size_t>(std::min<std::uint64_t>(m_BodyRemaining, m_Capacity));
                count = Receive(Buffer(), ahead);
                if (count > 0) {
                    m_BodyArrived += static_cast<std::uint64_t>(count);
                    m_HeadStart = m_Begin = 0;
                    m_End = static_cast<std::size_t>(count);
                    continue;
                }
            } else {
                count = Receive(target + got, want);
            }
            if (count > 0) {
                m_BodyArrived += static_cast<std::uint64_t>(count);
                got += static_cast<std::size_t>(count);
                m_BodyRemaining -= static_cast<std::uint64_t>(count);
                if (m_BodyRemaining == 0) m_BodyDone = true;
                if (!fill) break;
                continue;
            }
        } else {
            if (m_Begin == m_End) GrowForBody();
            if (!MakeReadRoom(m_Begin)) {
                if (got != 0) {
                    Abort();
                    break;
                }
                return failed(m_RoomProblem);
            }
            count = Receive(Buffer() + m_End, m_Capacity - m_End);
            if (count > 0) {
                m_BodyArrived += static_cast<std::uint64_t>(count);
                m_End += static_cast<std::size_t>(count);
                continue;
            }
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && WouldBlock(errno)) {
            if (got != 0 && !fill) break;
            // Waiting for the body is what this call is for. The wait is
            // bounded by the entity-body time between arrivals and by the
            // minimum rate: after the grace time, each byte that arrived buys
            // the time it takes at that rate, so a client that sends slowly
            // holds this thread for a bounded time only.
            auto earned = std::chrono::duration_cast<CClock::duration>(
                settings.m_ReceiveGrace +
                std::chrono::milliseconds(m_BodyArrived * 1000 /
                                          std::max<std::uint64_t>(1, settings.m_MinReceiveRate)));
            CClock::duration left = std::min<CClock::duration>(earned - m_BodyWaited, settings.m_EntityBody);
            if (left <= CClock::duration::zero()) {
                Abort(true);
                return ERROR_CONNECTION_INVALID;
            }
            auto timeout = static_cast<int>(
                std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 1 << 30));
            lock.unlock();
            CClock::time_point before = CClock::now();
            // A TLS read waits once OpenSSL holds nothing more; it may need
            // to write first.
            short events = m_Tls && m_Tls->WantsWrite() ? POLLOUT : POLLIN;
            pollfd wait{m_Fd, events, 0};
            int ready = ::poll(&wait, 1, timeout);
            lock.lock();
            m_BodyWaited += CClock::now() - before;
            if (CheckRequest(queue, id) != NO_ERROR) return ERROR_CONNECTION_INVALID;
            if (ready == 0) {
                Abort(true);
                return ERROR_CONNECTION_INVALID;
            }
            continue;
        }
        // End of stream or an error before the body was complete.
        Abort();
        if (got != 0) break;
        return ERROR_CONNECTION_INVALID;
    }
    *bytes = static_cast<ULONG>(got);
    if (got == 0 && m_BodyDone) return ERROR_HANDLE_EOF;
    return NO_ERROR;
}

void CConnection::Drain() {
    std::size_t before = m_End - m_Begin;
    std::size_t ignored = 0;
    auto budget = static_cast<std::size_t>(std::min<std::uint64_t>(m_DrainLeft, SIZE_MAX));
    if (TakeBody(nullptr, budget, ignored) == EBody::Failed) return BeginLinger();
    std::size_t used = before - (m_End - m_Begin);
    m_DrainLeft -= std::min<std::uint64_t>(m_DrainLeft, used);
    if (m_BodyDone) return NextRequest();
    if (m_DrainLeft == 0 || !MakeReadRoom(m_Begin)) return BeginLinger();
    SetDeadline(CClock::now() + m_Layer.Settings().m_EntityBody);
    StartRead();
}

// ---------------------------------------------------------------- sending

bool CConnection::MustCloseAfterResponse() const {
    if (m_Head->m_CloseRequested || m_CloseAfter) return true;
    if (m_BodyDone) return false;
    // A client still holding its body for "100 Continue" may never send it.
    if (m_Head->m_Expect100 && !m_ContinueSent) return true;
    if (!m_Head->m_Chunked && m_BodyRemaining - BufferedBodyBytes() > m_Layer.Settings().m_DrainBytes) return true;
    return false;
}

ULONG CConnection::SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags,
                                const HTTP_RESPONSE& response, ULONG* bytesSent) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
    if (bytesSent != nullptr) *bytesSent = 0;
    if (ULONG check = CheckRequest(queue, id); check != NO_ERROR) return check;
    if (m_ResponseStarted || m_SenderWaiting) return ERROR_INVALID_PARAMETER;
    if (response.EntityChunkCount > 100) return ERROR_INVALID_PARAMETER;
    std::uint64_t total = 0;
    if (ULONG result = ResolveChunks(response.pEntityChunks, response.EntityChunkCount, m_Chunks, total);
        result != NO_ERROR)
        return result;
    bool complete = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
    CRequestFacts facts;
    facts.m_Version = m_Head->m_Version;
    facts.m_IsHead = m_Head->m_Verb == HttpVerbHEAD;
    facts.m_MustClose = MustCloseAfterResponse();
    m_HeadOut.clear();
    if (ULONG result = AppendResponseHead(response, flags, facts, complete, total, m_HeadOut, m_Plan);
        result != NO_ERROR) {
        m_HeadOut.clear();
        return result;
    }
    m_ResponseStarted = true;
    SetUnanswered(false);
    m_ResponseStart = CClock::now();
    m_SendCheckArmed = false;
    m_BodySent = 0;
    if (m_Plan.m_Close) m_CloseAfter = true;
    m_Pieces.clear();
    CBodyPiece head;
    head.m_Bytes = m_HeadOut.data();
    head.m_Length = m_HeadOut.size();
    m_Pieces.push_back(head);
    std::uint64_t sent = head.m_Length;
    if (m_Plan.m_SendBody) {
        m_Pieces.insert(m_Pieces.end(), m_Chunks.begin(), m_Chunks.end());
        sent += total;
        m_BodySent = total;
    }
    m_ResponseHanded = sent;
    if (!Transmit(m_Pieces, &lock)) {
        Abort();
        return ERROR_CONNECTION_INVALID;
    }
    if (bytesSent != nullptr) *bytesSent = static_cast<ULONG>(std::min<std::uint64_t>(sent, 0xFFFFFFFFu));
    if (complete) CompleteResponse();
    return NO_ERROR;
}

ULONG CConnection::SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                            const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
    if (bytesSent != nullptr) *bytesSent = 0;
    if (ULONG check = CheckRequest(queue, id); check != NO_ERROR) return check;
    // Another thread of the application is still in a send for this response.
    if (!m_ResponseStarted || m_SenderWaiting) return ERROR_INVALID_PARAMETER;
    // An application still sending is still answering: the idle time for a
    // half-closed client counts from here.
    m_HeldSince = CClock::now();
    std::uint64_t total = 0;
    if (ULONG result = ResolveChunks(chunks, count, m_Chunks, total); result != NO_ERROR) return result;
    if (m_Plan.m_SendBody && !m_Chunks.empty()) {
        m_ResponseHanded += total;
        if (!Transmit(m_Chunks, &lock)) {
            Abort();
            return ERROR_CONNECTION_INVALID;
        }
        m_BodySent += total;
        if (bytesSent != nullptr) *bytesSent = static_cast<ULONG>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
    }
    if ((flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0) m_CloseAfter = true;
    if ((flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0) {
        // A body that did not match its announced length leaves the client
        // unable to find the next response: end the connection instead.
        if (m_Plan.m_HasLength && m_BodySent != m_Plan.m_Length) m_CloseAfter = true;
        CompleteResponse();
    }
    return NO_ERROR;
}

void CConnection::CompleteResponse() {
    m_RequestId = 0;
    if (MustCloseAfterResponse()) m_CloseAfter = true;
    m_Phase = EPhase::Finishing;
    if (!Sending()) AfterResponse();
}

void CConnection::AfterResponse() {
    // A client that asked for the close and has nothing more on its way only
    // waits for the end of the stream; lingering for its own close would cost
    // a wake-up, a read and a timer per connection for nothing.
    if (m_CloseAfter && m_Head->m_CloseRequested && m_BodyDone && m_Begin == m_End) return Abort();
    if (m_CloseAfter) return BeginLinger();
    if (!m_BodyDone) {
        m_Phase = EPhase::Draining;
        m_DrainLeft = m_Layer.Settings().m_DrainBytes;
        return Drain();
    }
    NextRequest();
}

void CConnection::NextRequest() {
    m_Phase = EPhase::Head;
    ClearDeadline();
    m_Parser.reset();
    m_Queue = nullptr;
    m_ResponseStarted = false;
    m_CloseAfter = false;
    ReleaseStore();
    // An idle kept-alive connection holds only a small buffer.
    if (m_Capacity > kInitialBuffer && m_End - m_Begin <= kInitialBuffer) {
        auto smaller = std::make_unique<char[]>(kInitialBuffer);
        std::memcpy(smaller.get(), Buffer() + m_Begin, m_End - m_Begin);
        m_Buffer = std::move(smaller);
        m_Capacity = kInitialBuffer;
        m_End -= m_Begin;
        m_Begin = 0;
        ChargeBuffers(m_Capacity, 0, true);
    }
    if (m_Begin != 0) {
        std::memmove(Buffer(), Buffer() + m_Begin, m_End - m_Begin);
        m_End -= m_Begin;
        m_Begin = 0;
    }
    m_HeadStart = 0;
    ProcessHead();
}

// Waits, with the connection's lock released, for a full socket to take
// more. Continue: send again; HandOver: the client is too slow for the
// application thread to wait for it; Dead: the connection ended meanwhile.
CConnection::EWait CConnection::AwaitWritable(CLock& lock, CClock::time_point since) {
    if (CClock::now() - since >= kSenderTime) return EWait::HandOver;
    m_SenderWaiting = true;
    lock.unlock();
    pollfd wait{m_Fd, POLLOUT, 0};
    int ready = ::poll(&wait, 1, kSenderWaitMs);
    lock.lock();
    m_SenderWaiting = false;
    if (m_Phase == EPhase::Dead) return EWait::Dead;
    // An error shows in the next send.
    return ready > 0 ? EWait::Continue : EWait::HandOver;
}

// Writes what the socket takes; the rest becomes the layer's output, sent on
// by the I/O threads. An application thread's call (`lock` given) first goes
// on sending itself while the client keeps up, from the caller's own buffers
// and files: no copy, no hand-over (see `full` for when it stops). False
// when the connection has failed.
bool CConnection::Transmit(const std::vector<CBodyPiece>& pieces, CLock* lock) {
    if (m_Phase == EPhase::Dead) return false;
    if (Sending()) return Enqueue(pieces, 0, 0);
    const CClock::time_point since = lock != nullptr ? CClock::now() : CClock::time_point();
    bool failed = false;
    std::size_t index = 0;
    std::uint64_t offset = 0;  // into pieces[index]
    // What to do when the socket is full: true to send again. A rest made
    // only of file ranges goes to the I/O threads at once while other
    // requests are unanswered: they send it with sendfile as this thread
    // would, with no copy, and the thread is free for a request that may be
    // waiting for one. With none waiting, this thread goes on itself, so
    // that the application threads and the I/O threads all send.
    auto full = [&](bool& failed) {
        if (lock == nullptr) return false;
        if (OnlyFilesFrom(pieces, index) && m_Layer.AnyUnanswered()) return false;
        switch (AwaitWritable(*lock, since)) {
            case EWait::Continue:
                return true;
            case EWait::HandOver:
                return false;
            case EWait::Dead:
                failed = true;
                return false;
        }
        return false;
    };
    while (index < pieces.size()) {
        const CBodyPiece& piece = pieces[index];
        if (m_Tls) {
            if (piece.m_Length == offset) {
                offset = 0;
                ++index;
                continue;
            }
            // One record of what is left, memory and files alike: a head and
            // a small body go out together.
            char* record = CTlsStream::Scratch();
            ssize_t gathered = GatherPieces(pieces, index, offset, record, CTlsStream::kRecord);
            if (gathered <= 0) return false;
            ssize_t written = m_Tls->Write(record, static_cast<std::size_t>(gathered));
            if (written < 0) {
                int error = errno;  // the wait below may change errno
                if (WouldBlock(error) && full(failed)) continue;
                if (WouldBlock(error) && !failed) break;
                return false;
            }
            for (auto left = static_cast<std::uint64_t>(written); left > 0;) {
                std::uint64_t rest = pieces[index].m_Length - offset;
                if (left < rest) {
                    offset += left;
                    left = 0;
                } else {
                    left -= rest;
                    offset = 0;
                    ++index;
                }
            }
            continue;
        }
        if (!piece.IsFile()) {
            iovec vectors[kMaxIov];
            std::size_t used = 0;
            std::size_t next = index;
            std::uint64_t skip = offset;
            while (next < pieces.size() && !pieces[next].IsFile() && used < kMaxIov) {
                vectors[used].iov_base = const_cast<char*>(pieces[next].m_Bytes + skip);
                vectors[used].iov_len = static_cast<std::size_t>(pieces[next].m_Length - skip);
                skip = 0;
                ++used;
                ++next;
            }
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = used;
            // A file piece follows: let the kernel put both in one segment.
            int more = next < pieces.size() ? MSG_MORE : 0;
            ssize_t written = ::sendmsg(m_Fd, &message, MSG_NOSIGNAL | more);
            if (written < 0) {
                int error = errno;  // the wait below may change errno
                if (error == EINTR) continue;
                if (WouldBlock(error) && full(failed)) continue;
                if (WouldBlock(error) && !failed) break;
                return false;
            }
            auto left = static_cast<std::uint64_t>(written);
            while (left > 0) {
                std::uint64_t rest = pieces[index].m_Length - offset;
                if (left < rest) {
                    offset += left;
                    left = 0;
                } else {
                    left -= rest;
                    offset = 0;
                    ++index;
                }
            }
            // A short write means the socket is full.
            if (index < next && full(failed)) continue;
            if (failed) return false;
            if (index < next) break;
        } else {
            auto position = static_cast<off_t>(piece.m_Offset + offset);
            std::uint64_t rest = piece.m_Length - offset;
            ssize_t written = ::sendfile(m_Fd, piece.m_Fd, &position,
                                         static_cast<std::size_t>(std::min<std::uint64_t>(rest, 1u << 30)));
            if (written < 0) {
                int error = errno;  // the wait below may change errno
                if (error == EINTR) continue;
                if (WouldBlock(error) && full(failed)) continue;
                if (WouldBlock(error) && !failed) break;
                return false;
            }
            if (written == 0) return false;  // the file is shorter than its range
            offset += static_cast<std::uint64_t>(written);
            if (offset == piece.m_Length) {
                offset = 0;
                ++index;
            }
        }
    }
    if (index == pieces.size()) return true;
    if (!Enqueue(pieces, index, offset)) return false;
    StartFlush();
    return true;
}

bool CConnection::Enqueue(const std::vector<CBodyPiece>& pieces, std::size_t index, std::uint64_t offset) {
    for (; index < pieces.size(); ++index, offset = 0) {
        const CBodyPiece& piece = pieces[index];
        if (piece.IsFile()) {
            if (!m_Output.AppendFile(piece.m_Fd, piece.m_Offset + offset, piece.m_Length - offset)) return false;
        } else {
            m_Output.AppendBytes(piece.m_Bytes + offset, static_cast<std::size_t>(piece.m_Length - offset),
                                 m_WriteInFlight);
        }
    }
    return true;
}

void CConnection::StartFlush() {
    m_Flushing = true;
    m_FlushStart = CClock::now();
    m_FlushBytes = 0;
    ContinueFlush();
}

void CConnection::SetUnanswered(bool unanswered) {
    if (m_Unanswered == unanswered) return;
    m_Unanswered = unanswered;
    m_Layer.CountUnanswered(unanswered);
}

// The rate is checked when the timer fires (CheckSendRate); a write waiting
// for room only makes sure that a check is due.
void CConnection::ArmSendDeadline(std::uint64_t) {
    if (m_SendCheckArmed) return;
    m_SendCheckArmed = true;
    SetDeadline(std::min(m_Deadline, std::max(m_ResponseStart + kMinSendTime, CClock::now())));
}

// What the client has taken since the response began (handed to the layer,
// less what the layer and the socket still hold) must keep up with the
// minimum rate, after the first second. Counting from the first time the
// socket filled instead would cut a client whose socket waits for room.
void CConnection::CheckSendRate() {
    int queued = 0;
    if (::ioctl(m_Fd, SIOCOUTQ, &queued) != 0) queued = 0;
    std::uint64_t held = m_Output.Bytes() + static_cast<std::uint64_t>(std::max(0, queued));
    std::uint64_t taken = m_ResponseHanded > held ? m_ResponseHanded - held : 0;
    std::uint64_t rate = std::max<std::uint64_t>(1, m_Layer.Settings().m_MinSendRate);
    CClock::time_point allowed =
        m_ResponseStart + std::max<CClock::duration>(kMinSendTime, std::chrono::milliseconds(taken * 1000 / rate));
    CClock::time_point now = CClock::now();
    if (now >= allowed) return Abort(true);
    SetDeadline(std::max(allowed, now + kSendCheck));
}

void CConnection::ContinueFlush() {
    if (m_Tls) return FlushTls();
    while (!m_Output.Empty()) {
        COutput::CItem& item = m_Output.Front();
        if (!item.IsFile()) {
            std::size_t size = item.m_Bytes.size() - item.m_Offset;
            ArmSendDeadline(size);
            m_WriteInFlight = true;
            m_Socket.async_write_some(boost::asio::buffer(item.m_Bytes.data() + item.m_Offset, size),
                                      [self = Self()](const boost::system::error_code& error, std::size_t count) {
                                          self->OnWritten(error, count);
                                      });
            return;
        }
        while (item.m_FileLength > 0) {
            auto position = static_cast<off_t>(item.m_FileOffset);
            ssize_t written =
                ::sendfile(m_Fd, item.m_Fd, &position,
                           static_cast<std::size_t>(std::min<std::uint64_t>(item.m_FileLength, 1u << 30)));
            if (written > 0) {
                item.m_FileOffset += static_cast<std::uint64_t>(written);
                item.m_FileLength -= static_cast<std::uint64_t>(written);
                m_Output.Consumed(static_cast<std::uint64_t>(written));
                m_FlushBytes += static_cast<std::uint64_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && WouldBlock(errno)) break;
            return Abort();
        }
        if (item.m_FileLength == 0) {
            m_Output.PopFront();
            continue;
        }
        // The socket is full: wait until it takes more and send from the file
        // again, so no file byte goes through memory.
        ArmSendDeadline(std::min<std::uint64_t>(kFileBlock, item.m_FileLength));
        m_WriteInFlight = true;
        m_Socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                            [self = Self()](const boost::system::error_code& error) { self->OnWritable(error); });
        return;
    }
    m_Flushing = false;
    OnDrained();
}

// Record by record from what the layer holds; a record that would block is
// repeated from the same bytes once the socket takes more.
void CConnection::FlushTls() {
    while (!m_Output.Empty()) {
        char* record = CTlsStream::Scratch();
        ssize_t gathered = GatherOutput(m_Output, record, CTlsStream::kRecord);
        if (gathered <= 0) return Abort();
        ssize_t written = m_Tls->Write(record, static_cast<std::size_t>(gathered));
        if (written < 0) {
            if (!WouldBlock(errno)) return Abort();
            ArmSendDeadline(static_cast<std::uint64_t>(gathered));
            m_WriteInFlight = true;
            m_Socket.async_wait(
                m_Tls->WantsWrite() ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
                [self = Self()](const boost::system::error_code& error) { self->OnWritable(error); });
            return;
        }
        for (auto left = static_cast<std::uint64_t>(written); left > 0;) {
            COutput::CItem& item = m_Output.Front();
            std::uint64_t take = std::min(left, item.Remaining());
            if (item.IsFile()) {
                item.m_FileOffset += take;
                item.m_FileLength -= take;
            } else {
                item.m_Offset += static_cast<std::size_t>(take);
            }
            m_Output.Consumed(take);
            m_FlushBytes += take;
            left -= take;
            if (item.Remaining() == 0) m_Output.PopFront();
        }
    }
    m_Flushing = false;
    OnDrained();
}

void CConnection::OnWritable(const boost::system::error_code& error) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
    m_WriteInFlight = false;
    if (m_Phase == EPhase::Dead) return;
    if (error) return Abort();
    ContinueFlush();
}

void CConnection::OnWritten(const boost::system::error_code& error, std::size_t count) {
    CWakeAfter wake(*this);
    CLock lock(m_Mutex);
    m_WriteInFlight = false;
    if (m_Phase == EPhase::Dead) return;
    if (error) return Abort();
    COutput::CItem& item = m_Output.Front();
    item.m_Offset += count;
    m_Output.Consumed(count);
    m_FlushBytes += count;
    if (item.Remaining() == 0) m_Output.PopFront();
    ContinueFlush();
}

void CConnection::OnDrained() {
    switch (m_Phase) {
        case EPhase::Finishing:
            AfterResponse();
            break;
        case EPhase::Closing:
            BeginLinger();
            break;
        case EPhase::Application:
            SetLazyDeadline(CClock::now() + kClientCheck);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- ending

void CConnection::Abandon(const CRequestQueue& queue) {
    CLock lock(m_Mutex);
    if (m_Queue != &queue) return;
    if (m_Phase == EPhase::Queued || m_Phase == EPhase::MoreData || m_Phase == EPhase::Application) Abort(true);
}

void CConnection::Close() {
    CLock lock(m_Mutex);
    Abort();
}

bool CConnection::Delivering() {
    CLock lock(m_Mutex);
    return m_Phase != EPhase::Dead && m_Phase != EPhase::Application && m_Phase != EPhase::MoreData && Sending();
}

void CConnection::CloseGracefully() {
    m_CloseAfter = true;
    if (Sending()) {
        m_Phase = EPhase::Closing;
        return;
    }
    BeginLinger();
}

// The response is out; the write side closes and whatever the client still
// sends is read and dropped for a moment, so that closing does not reset the
// connection under a response the client has not read yet.
void CConnection::BeginLinger() {
    m_Phase = EPhase::Lingering;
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
    m_Phase = EPhase::Dead;
    m_RequestId = 0;
    SetUnanswered(false);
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

// For a check that may come late: an entry already waiting is left as it is,
// so that the request path does not touch the sweep for it.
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
    CLock lock(m_Mutex);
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
        case EPhase::Body:      // entity body, minimum receive rate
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
