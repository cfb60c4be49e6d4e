// The deadlines of one I/O thread's connections on one timer. A connection
// that waits (idle between requests, for a head, a body or a slow client)
// holds a link in a wheel of short slots instead of a timer and a pending
// wait of its own: an idle connection costs two pointers and a time here,
// where an Asio timer and its pending wait cost over 400 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/ThreadSafety.h"

namespace Platform::Http {

class CDeadlineSweep;

// What waits on a sweep. Its link is touched only under the mutex of the
// sweep it waits on, which the entry does not know, so the analysis cannot
// name that lock here; every access is in CDeadlineSweep's locked methods.
class CSweepEntry {
  public:
    CSweepEntry() = default;
    CSweepEntry(const CSweepEntry&) = delete;
    CSweepEntry& operator=(const CSweepEntry&) = delete;

  protected:
    ~CSweepEntry() = default;

  private:
    friend class CDeadlineSweep;
    // A reference that keeps the entry alive while it expires; null when the
    // entry is already going away. Called under the sweep's mutex.
    virtual std::shared_ptr<void> Hold() = 0;
    // Its time has come. Called on the sweep's thread with no lock held.
    virtual void Expired() = 0;

    CSweepEntry* m_Prev = nullptr;
    CSweepEntry* m_Next = nullptr;
    std::chrono::steady_clock::time_point m_Expiry;
    std::uint32_t m_SlotIndex = 0;
    bool m_Linked = false;
};

class CDeadlineSweep {
  public:
    using CClock = std::chrono::steady_clock;
    // An entry expires no sooner than asked and at most one slot later.
    static constexpr std::chrono::milliseconds kSlot{10};
    static constexpr std::size_t kSlots = 1024;

    explicit CDeadlineSweep(boost::asio::io_context& io);
    CDeadlineSweep(const CDeadlineSweep&) = delete;
    CDeadlineSweep& operator=(const CDeadlineSweep&) = delete;
    ~CDeadlineSweep();  // NOLINT(bugprone-exception-escape): see the definition

    // Puts `entry` in line to expire at `expiry`, moving it when it already
    // waits. Any thread.
    void Set(CSweepEntry& entry, CClock::time_point expiry) EXCLUDES(m_Mutex);
    // Takes `entry` out of line; nothing when it does not wait. Any thread.
    void Remove(CSweepEntry& entry) EXCLUDES(m_Mutex);
    std::size_t Count() EXCLUDES(m_Mutex);

  private:
    // m_Epoch is fixed at construction; these read nothing else.
    std::uint64_t TickOf(CClock::time_point time) const;
    CClock::time_point TimeOf(std::uint64_t tick) const { return m_Epoch + tick * kSlot; }
    void Link(CSweepEntry& entry, std::uint64_t tick) REQUIRES(m_Mutex);
    void Unlink(CSweepEntry& entry) REQUIRES(m_Mutex);
    void Arm(std::uint64_t tick) REQUIRES(m_Mutex);
    void ArmNext() REQUIRES(m_Mutex);
    // Entries expire with the lock released: one may set itself again.
    void OnTick() EXCLUDES(m_Mutex);

    Tessaloom::CMutex m_Mutex;
    // Rearmed from any thread that sets an entry, so under the lock as well.
    boost::asio::steady_timer m_Timer GUARDED_BY(m_Mutex);
    const CClock::time_point m_Epoch;
    std::vector<CSweepEntry*> m_Slots GUARDED_BY(m_Mutex);
    std::uint64_t m_Done GUARDED_BY(m_Mutex) = 0;   // every slot up to this tick has been swept
    std::uint64_t m_Armed GUARDED_BY(m_Mutex) = 0;  // the tick the timer waits for; 0: it does not wait
    std::size_t m_Count GUARDED_BY(m_Mutex) = 0;
};

}  // namespace Platform::Http
