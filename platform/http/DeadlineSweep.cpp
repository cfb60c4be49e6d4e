#include "platform/http/DeadlineSweep.h"

#include <utility>

namespace Platform::Http {

CDeadlineSweep::CDeadlineSweep(boost::asio::io_context& io)
    : m_Timer(io), m_Epoch(CClock::now()), m_Slots(kSlots, nullptr) {}

// The timer's cancel() has a throwing signature but only unlinks waits,
// which cannot fail.
CDeadlineSweep::~CDeadlineSweep() {  // NOLINT(bugprone-exception-escape)
    Tessaloom::CMutexLock lock(m_Mutex);
    for (CSweepEntry*& head : m_Slots) {
        while (head != nullptr) Unlink(*head);
    }
    m_Timer.cancel();
}

// Rounded up: an entry never expires early.
std::uint64_t CDeadlineSweep::TickOf(CClock::time_point time) const {
    if (time <= m_Epoch) return 0;
    auto since = time - m_Epoch;
    return static_cast<std::uint64_t>((since + kSlot - CClock::duration(1)) / kSlot);
}

void CDeadlineSweep::Link(CSweepEntry& entry, std::uint64_t tick) {
    auto index = static_cast<std::uint32_t>(tick % kSlots);
    CSweepEntry*& head = m_Slots[index];
    entry.m_Prev = nullptr;
    entry.m_Next = head;
    if (head != nullptr) head->m_Prev = &entry;
    head = &entry;
    entry.m_SlotIndex = index;
    entry.m_Linked = true;
    ++m_Count;
}

void CDeadlineSweep::Unlink(CSweepEntry& entry) {
    if (entry.m_Prev != nullptr)
        entry.m_Prev->m_Next = entry.m_Next;
    else
        m_Slots[entry.m_SlotIndex] = entry.m_Next;
    if (entry.m_Next != nullptr) entry.m_Next->m_Prev = entry.m_Prev;
    entry.m_Prev = entry.m_Next = nullptr;
    entry.m_Linked = false;
    --m_Count;
}

void CDeadlineSweep::Set(CSweepEntry& entry, CClock::time_point expiry) {
    Tessaloom::CMutexLock lock(m_Mutex);
    if (entry.m_Linked) Unlink(entry);
    // A time already past goes into the next slot to be swept.
    std::uint64_t tick = std::max(TickOf(expiry), m_Done + 1);
    entry.m_Expiry = expiry;
    Link(entry, tick);
    if (m_Armed == 0 || tick < m_Armed) Arm(tick);
}

void CDeadlineSweep::Remove(CSweepEntry& entry) {
    Tessaloom::CMutexLock lock(m_Mutex);
    if (entry.m_Linked) Unlink(entry);
}

std::size_t CDeadlineSweep::Count() {
    Tessaloom::CMutexLock lock(m_Mutex);
    return m_Count;
}

// A wait that is replaced completes as aborted and does nothing.
void CDeadlineSweep::Arm(std::uint64_t tick) {
    m_Armed = tick;
    m_Timer.expires_at(TimeOf(tick));
    m_Timer.async_wait([this](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted) OnTick();
    });
}

// The timer waits for the first slot that holds an entry.
// Entries a whole turn of the wheel or more ahead share slots with nearer
// ones; such a slot is swept once a turn, and what is not due stays.
void CDeadlineSweep::ArmNext() {
    m_Armed = 0;
    if (m_Count == 0) return;
    for (std::uint64_t tick = m_Done + 1; tick <= m_Done + kSlots; ++tick) {
        if (m_Slots[tick % kSlots] != nullptr) return Arm(tick);
    }
}

void CDeadlineSweep::OnTick() {
    std::vector<std::pair<std::shared_ptr<void>, CSweepEntry*>> due;
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        CClock::time_point now = CClock::now();
        std::uint64_t reached = TickOf(now);
        if (TimeOf(reached) > now) --reached;
        if (reached > m_Done) {
            // After a long stall every slot is swept once, not once per tick missed.
            std::uint64_t first = std::max(m_Done + 1, reached >= kSlots ? reached - kSlots + 1 : 1);
            for (std::uint64_t tick = first; tick <= reached; ++tick) {
                CSweepEntry* entry = m_Slots[tick % kSlots];
                while (entry != nullptr) {
                    CSweepEntry* next = entry->m_Next;
                    if (entry->m_Expiry <= now) {
                        Unlink(*entry);
                        if (std::shared_ptr<void> held = entry->Hold()) due.emplace_back(std::move(held), entry);
                    }
                    entry = next;
                }
            }
            m_Done = reached;
        }
        ArmNext();
    }
    for (auto& [held, entry] : due) entry->Expired();
}

}  // namespace Platform::Http
