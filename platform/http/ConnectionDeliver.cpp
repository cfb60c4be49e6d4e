// The Queued, MoreData and Application phases: the request written into the
// application's buffer, and the checks on a request while the application
// holds it.
#include "platform/http/Connection.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/RequestWriter.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

ULONG CConnection::Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                           ULONG* bytes) {
    CMutexLock lock(m_Mutex);
    if (id == 0) {
        if (m_Phase != EPhase::Queued) return ERROR_CONNECTION_INVALID;
        m_RequestId = m_Host.NewRequestId(m_Slot);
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
    m_Rate.Start(m_HeldSince, m_Host.Settings().m_ReceiveGrace, m_Host.Settings().m_MinReceiveRate);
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
    if ((state.revents & POLLRDHUP) != 0 && now - m_HeldSince >= m_Host.Settings().m_IdleConnection) return Abort();
    SetDeadline(now + kClientCheck);
}

ULONG CConnection::CheckRequest(const CRequestQueue& queue, HTTP_REQUEST_ID id) const {
    if (m_Phase != EPhase::Application || m_RequestId != id || m_Queue != &queue) return ERROR_CONNECTION_INVALID;
    return NO_ERROR;
}

}  // namespace Platform::Http
