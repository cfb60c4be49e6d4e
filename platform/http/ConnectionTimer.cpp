// The connection's one deadline on its I/O thread's sweep, and what each
// phase does when it passes.
#include "platform/http/Connection.h"

#include "platform/http/RequestParser.h"

namespace Platform::Http {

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
