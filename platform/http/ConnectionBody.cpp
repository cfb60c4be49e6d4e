// The request body (the Body phase and the application's reads): taken from
// the read buffer or the socket for the application, and read ahead into the
// store before a request is queued, with the slots for unfinished bodies.
#include "platform/http/Connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/console/StopRequest.h"
#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/RequestParser.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// When the process is asked to stop, handlers get this long to finish,
// reading a body included; then their body reads are cut, so that a client
// sending slowly cannot hold the stop (as long as the layer's own delivery
// of finished responses at its end).
constexpr std::chrono::seconds kStopWindow{10};
// How often an application thread waiting for a body looks for a stop, and
// a request in line for a slot for its client.
constexpr std::chrono::seconds kWaitCheck{1};

std::chrono::steady_clock::time_point StopCut() {
    auto asked = Platform::Console::StopRequestedAt();
    return asked ? *asked + kStopWindow : std::chrono::steady_clock::time_point::max();
}

bool StopCutPassed() {
    std::chrono::steady_clock::time_point cut = StopCut();
    return cut != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= cut;
}

}  // namespace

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

// Grown as the body arrives, so that a length announced is not memory held
// before its bytes come.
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

CConnection::CClock::time_point CConnection::ArrivalDeadline() const {
    return m_Rate.Deadline(m_Host.Settings().m_EntityBody);
}

CConnection::CWake CConnection::StartBody() {
    const CHttpSettings& settings = m_Host.Settings();
    m_Rate.Start(CClock::now(), settings.m_ReceiveGrace, settings.m_MinReceiveRate);
    // The application sees the head before any of the body is read when the
    // body cannot be read ahead whole, so that a length it refuses is
    // answered (413) at once, and when the client waits to be asked for the
    // body, which the application may decline (a 401, a 413): if a slot for
    // unfinished bodies is free. Else the layer reads the body ahead, and
    // asks for it itself: the request is queued once the body, or the
    // read-ahead's share of it, is in.
    bool beyondReadAhead = !m_Head->m_Chunked && m_BodyRemaining > settings.m_BodyReadAhead;
    if ((beyondReadAhead || m_Head->m_Expect100) && TakeBodySlot(false)) return Queue();
    if (m_Head->m_Expect100 && !SendContinue()) {
        Abort();
        return {};
    }
    MoveTo(EPhase::Body);
    return ReadAhead();
}

bool CConnection::SendContinue() {
    if (m_ContinueSent) return true;
    m_ContinueSent = true;
    SetOnePiece(kContinue, sizeof kContinue - 1);
    return Transmit(m_Pieces);
}

bool CConnection::TakeBodySlot(bool wait) {
    if (m_BodySlot) return true;
    if (m_SlotWaiting) return false;
    if (m_Host.TakeBodySlot(Self(), wait)) {
        m_BodySlot = true;
        return true;
    }
    m_SlotWaiting = wait;
    return false;
}

void CConnection::ReleaseBodySlot() {
    if (!m_BodySlot) return;
    m_BodySlot = false;
    m_Host.GiveBodySlot();
}

void CConnection::LeaveBodySlots() {
    ReleaseBodySlot();
    if (!m_SlotWaiting) return;
    m_SlotWaiting = false;
    m_Host.ForgetBodySlot(this);
}

void CConnection::GrantBodySlot() {
    // The granting thread may hold another connection's lock: this one is
    // taken on the connection's own I/O thread.
    boost::asio::post(m_Executor, [self = Self()] { self->OnBodySlot(); });
}

void CConnection::OnBodySlot() {
    CWake wake;
    CMutexLock lock(m_Mutex);
    if (m_Phase != EPhase::Body || !m_SlotWaiting) {
        // Ended meanwhile: the slot goes on to the next in line.
        m_Host.GiveBodySlot();
        return;
    }
    m_SlotWaiting = false;
    m_BodySlot = true;
    wake = Queue();
}

// A client that went away while its request waited in line would otherwise
// keep its read-ahead memory until a slot came.
void CConnection::CheckWaitingClient() {
    pollfd state{m_Fd, POLLRDHUP, 0};
    ::poll(&state, 1, 0);
    if ((state.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) {
        Abort(true);
        return;
    }
    SetDeadline(CClock::now() + kWaitCheck);
}

CConnection::CWake CConnection::ReadAhead() {
    const std::uint64_t bound = m_Host.Settings().m_BodyReadAhead;
    for (;;) {
        std::size_t target =
            m_Head->m_Chunked
                ? static_cast<std::size_t>(bound)
                : static_cast<std::size_t>(std::min<std::uint64_t>(bound, m_BodyStored + m_BodyRemaining));
        if (m_BodyDone) return Queue();
        if (m_BodyStored >= target) {
            // The rest goes to the application, which may wait for it.
            if (TakeBodySlot(true)) return Queue();
            // Nothing reads meanwhile: TCP holds the client back.
            SetDeadline(CClock::now() + kWaitCheck);
            return {};
        }
        if (!GrowStore(target)) return SendErrorPage(EErrorPage::ServiceUnavailable);
        std::size_t taken = 0;
        std::size_t room = std::min(target, m_BodyCapacity) - m_BodyStored;
        if (TakeBody(m_Body.get() + m_BodyStored, room, taken) == EBody::Failed) return SendErrorPage(m_BodyError);
        m_BodyStored += taken;
        if (taken == 0 && !m_BodyDone) break;
    }
    SetDeadline(ArrivalDeadline());
    if (!m_Head->m_Chunked) {
        StartBodyRead();
        return {};
    }
    // Chunked: framing bytes come through the read buffer, after the head.
    std::size_t headEnd = m_HeadStart + m_Head->m_HeadLength;
    if (m_Begin > headEnd) CompactBuffer(m_Begin, headEnd);
    if (!MakeReadRoom(m_HeadStart)) return SendErrorPage(m_RoomProblem);
    StartRead();
    return {};
}

// Never past the body's end, so a pipelined request after it stays in the
// socket.
void CConnection::StartBodyRead() {
    if (m_ReadPending || m_Phase == EPhase::Dead) return;
    std::size_t target = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_Host.Settings().m_BodyReadAhead, m_BodyStored + m_BodyRemaining));
    std::size_t want = std::min(target, m_BodyCapacity) - m_BodyStored;
    m_ReadPending = true;
    if (m_Tls) return ReadSome(m_Body.get() + m_BodyStored, want, true);
    m_Socket.async_read_some(boost::asio::buffer(m_Body.get() + m_BodyStored, want),
                             [self = Self()](const boost::system::error_code& error, std::size_t count) {
                                 self->Complete(EOperation::Read, error, &CConnection::OnBodyRead, count);
                             });
}

CConnection::CWake CConnection::OnBodyRead(std::size_t count) {
    if (m_Phase != EPhase::Body) return {};
    if (count == 0) {
        Abort();
        return {};
    }
    m_BodyStored += count;
    m_Rate.Arrived(count, CClock::now());
    m_BodyRemaining -= count;
    if (m_BodyRemaining == 0) m_BodyDone = true;
    return ReadAhead();
}

ULONG CConnection::ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                               ULONG* bytes) {
    CMutexLock lock(m_Mutex);
    *bytes = 0;
    if (ULONG check = CheckRequest(queue, id); check != NO_ERROR) return check;
    if (m_BodyDone && Stored() == 0) return ERROR_HANDLE_EOF;
    m_HeldSince = CClock::now();
    if (StopCutPassed()) {
        Abort(true);
        return ERROR_CONNECTION_INVALID;
    }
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
    // The client waits for this before it sends the body.
    if (m_Head->m_Expect100 && !m_ContinueSent && !m_ResponseStarted && !SendContinue()) {
        Abort();
        return ERROR_CONNECTION_INVALID;
    }
    const CHttpSettings& settings = m_Host.Settings();
    // A framing fault gets a clear answer when no response has begun; the
    // request is over either way.
    auto failed = [&](EErrorPage page) REQUIRES(m_Mutex) {
        if (!m_ResponseStarted && !Sending())
            static_cast<void>(SendErrorPage(page));  // it queues nothing
        else
            Abort();
        m_RequestId = 0;
        SetUnanswered(false);
        return ERROR_CONNECTION_INVALID;
    };
    while (got < length && !m_BodyDone) {
        // A body that still comes in fast is cut at the stop all the same.
        if (StopCutPassed()) {
            Abort(true);
            return ERROR_CONNECTION_INVALID;
        }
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
                GrowForBody(m_BodyRemaining);
                std::size_t ahead = static_cast<std::size_t>(std::min<std::uint64_t>(m_BodyRemaining, m_Capacity));
                count = Receive(Buffer(), ahead);
                if (count > 0) {
                    m_Rate.Arrived(static_cast<std::uint64_t>(count), CClock::now());
                    m_HeadStart = m_Begin = 0;
                    m_End = static_cast<std::size_t>(count);
                    continue;
                }
            } else {
                count = Receive(target + got, want);
            }
            if (count > 0) {
                m_Rate.Arrived(static_cast<std::uint64_t>(count), CClock::now());
                got += static_cast<std::size_t>(count);
                m_BodyRemaining -= static_cast<std::uint64_t>(count);
                if (m_BodyRemaining == 0) m_BodyDone = true;
                if (!fill) break;
                continue;
            }
        } else {
            if (m_Begin == m_End) GrowForBody(kBodyBlock);
            if (!MakeReadRoom(m_Begin)) {
                if (got != 0) {
                    Abort();
                    break;
                }
                return failed(m_RoomProblem);
            }
            count = Receive(Buffer() + m_End, m_Capacity - m_End);
            if (count > 0) {
                m_Rate.Arrived(static_cast<std::uint64_t>(count), CClock::now());
                m_End += static_cast<std::size_t>(count);
                continue;
            }
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && WouldBlock(errno)) {
            if (got != 0 && !fill) break;
            // Waiting for the body is what this call is for. The wait is
            // bounded by the entity-body time between arrivals, by the
            // minimum rate over a sliding window once the grace time is over
            // (so a client that sends slowly, or in bursts, holds this thread
            // for a bounded time only: and few requests may wait at all, see
            // CBodySlots), and by the stop.
            CClock::time_point now = CClock::now();
            CClock::time_point deadline = std::min(m_Rate.Deadline(settings.m_EntityBody), StopCut());
            if (now >= deadline) {
                Abort(true);
                return ERROR_CONNECTION_INVALID;
            }
            // In steps, so that a stop asked for meanwhile is seen.
            CClock::duration left = std::min<CClock::duration>(deadline - now, kWaitCheck);
            auto timeout = static_cast<int>(
                std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 1 << 30));
            // A TLS read waits once OpenSSL holds nothing more; it may need
            // to write first. The session's state is read before the lock
            // goes: a send on another thread changes it.
            pollfd wait{m_Fd, static_cast<short>(m_Tls && m_Tls->WantsWrite() ? POLLOUT : POLLIN), 0};
            lock.Unlock();
            ::poll(&wait, 1, timeout);
            lock.Lock();
            if (CheckRequest(queue, id) != NO_ERROR) return ERROR_CONNECTION_INVALID;
            continue;
        }
        // End of stream or an error before the body was complete.
        Abort();
        if (got != 0) break;
        return ERROR_CONNECTION_INVALID;
    }
    *bytes = static_cast<ULONG>(got);
    // All of it is in: this request can no longer wait for its client.
    if (m_BodyDone) ReleaseBodySlot();
    if (got == 0 && m_BodyDone) return ERROR_HANDLE_EOF;
    return NO_ERROR;
}

}  // namespace Platform::Http
