#include "platform/http/ReceiveRate.h"

#include <algorithm>

namespace Platform::Http {

void CReceiveRate::Start(CClock::time_point now, CClock::duration window, std::uint64_t rate) {
    m_Start = m_Last = now;
    m_Slot = std::max<CClock::duration>(CClock::duration(1), window / kSlots);
    // In floating point: the rate times the longest window passes 64 bits.
    std::chrono::duration<double> span = m_Slot * (kSlots - 1);
    double needed = static_cast<double>(std::max<std::uint64_t>(1, rate)) * span.count();
    m_Needed = needed < 1 ? 1 : static_cast<std::uint64_t>(std::min(needed, 1e18));
    m_Current = 0;
    m_Bytes.fill(0);
}

void CReceiveRate::Arrived(std::uint64_t bytes, CClock::time_point now) {
    if (now < m_Start) now = m_Start;
    auto slot = static_cast<std::uint64_t>((now - m_Start) / m_Slot);
    // Slots skipped since the last arrival held nothing.
    for (std::uint64_t next = m_Current + 1; next <= slot && next <= m_Current + kSlots; ++next)
        m_Bytes[next % kSlots] = 0;
    m_Current = std::max(m_Current, slot);
    m_Bytes[m_Current % kSlots] += bytes;
    if (bytes != 0) m_Last = std::max(m_Last, now);
}

CReceiveRate::CClock::time_point CReceiveRate::Deadline(CClock::duration gap) const {
    CClock::time_point quiet = m_Last + gap;
    // The window as it stands while slot `at` runs, with nothing more
    // arriving: the slots from at - kSlots + 1 to at, of which those after
    // m_Current are empty. The first one short of the rate, once the first
    // window is over, is the deadline.
    std::uint64_t first = std::max<std::uint64_t>(m_Current, kSlots);
    for (std::uint64_t at = first; at <= m_Current + kSlots; ++at) {
        std::uint64_t held = 0;
        for (std::uint64_t slot = at + 1 - kSlots; slot <= std::min(at, m_Current); ++slot)
            held += m_Bytes[slot % kSlots];
        if (held < m_Needed) return std::min(quiet, m_Start + static_cast<CClock::rep>(at) * m_Slot);
    }
    return quiet;  // not reached: a window past every arrival holds nothing
}

}  // namespace Platform::Http
