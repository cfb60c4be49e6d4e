// The Head phase: waiting for a request, reading and parsing its head in the
// read buffer, cooking and routing its URL, and queueing it (or starting its
// body first).
#include "platform/http/Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/HostName.h"
#include "platform/http/RequestParser.h"
#include "platform/http/RequestQueue.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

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
    std::size_t limit = m_Host.Settings().m_MaxHeadBytes + kInitialBuffer;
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
void CConnection::GrowForBody(std::uint64_t rest) {
    std::size_t block = static_cast<std::size_t>(std::clamp<std::uint64_t>(rest, kBodyBuffer, kBodyBlock));
    if (m_Capacity >= block || m_Begin != m_End) return;
    // A block is memory like a head's: when the layer's limit is reached, the
    // body is still read, a small buffer at a time.
    if (!ChargeBuffers(block, m_BodyCapacity, false)) {
        if (m_Capacity >= kBodyBuffer) return;
        block = kBodyBuffer;
        ChargeBuffers(block, m_BodyCapacity, true);
    }
    m_Buffer = std::make_unique<char[]>(block);
    m_Capacity = block;
    m_HeadStart = m_Begin = m_End = 0;
}

CConnection::CWake CConnection::ProcessHead() {
    const CHttpSettings& settings = m_Host.Settings();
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
    CRouteResult route = m_Host.Route(m_Head->m_Url, m_Local.m_Any, m_LocalPort);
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

}  // namespace Platform::Http
