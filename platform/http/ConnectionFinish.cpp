// The Finishing and Draining phases: after the application's last send, the
// output's end, the rest of the body drained, and the next request on a
// connection kept alive.
#include "platform/http/Connection.h"

#include <algorithm>
#include <cstdint>

#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/RequestParser.h"

namespace Platform::Http {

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
        m_DrainLeft = m_Host.Settings().m_DrainBytes;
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

CConnection::CWake CConnection::Drain() {
    std::size_t before = m_End - m_Begin;
    std::size_t ignored = 0;
    auto budget = static_cast<std::size_t>(std::min<std::uint64_t>(m_DrainLeft, SIZE_MAX));
    if (TakeBody(nullptr, budget, ignored) == EBody::Failed) {
        BeginLinger();
        return {};
    }
    std::size_t used = before - (m_End - m_Begin);
    m_DrainLeft -= std::min<std::uint64_t>(m_DrainLeft, used);
    if (m_BodyDone) return NextRequest();
    if (m_DrainLeft == 0 || !MakeReadRoom(m_Begin)) {
        BeginLinger();
        return {};
    }
    SetDeadline(CClock::now() + m_Host.Settings().m_EntityBody);
    StartRead();
    return {};
}

}  // namespace Platform::Http
