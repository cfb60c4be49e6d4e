// The Closing, Lingering and Dead phases: a last page before the close, the
// linger after it, the end itself, and the calls that end a connection from
// outside.
#include "platform/http/Connection.h"

#include <sys/socket.h>

#include <algorithm>

#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/RequestParser.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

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
    m_LingerLeft = std::max<std::uint64_t>(1, m_Host.Settings().m_DrainBytes);
    m_HeadStart = m_Begin = m_End = 0;
    SetDeadline(CClock::now() + m_Host.Settings().m_LingerTime);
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
    EndBulk();
    m_Sweep.Remove(*this);
    m_TimerWaiting = false;
    m_Output.Clear();
    WakeSender();
    m_Parser.reset();
    m_Body.reset();
    m_BodyCapacity = m_BodyStored = m_BodyTaken = 0;
    ReleaseCharges();
    m_Host.ConnectionEnded(m_Slot, this);
}

}  // namespace Platform::Http
