// The deadlines of one I/O thread's connections on one timer. A connection
// that waits (idle between requests, for a head, a body or a slow client)
// holds a link in a wheel of short slots instead of a timer and a pending
// wait of its own: an idle connection costs two pointers and a time here,
// where an Asio timer and its pending wait cost over 400 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Platform::Http {

class CDeadlineSweep;

// What waits on a sweep. Its link is touched only under the sweep's mutex.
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
    void Set(CSweepEntry& entry, CClock::time_point expiry);
    // Takes `entry` out of line; nothing when it does not wait. Any thread.
    void Remove(CSweepEntry& entry);
    std::size_t Count();

  private:
    std::uint64_t TickOf(CClock::time_point time) const;
    CClock::time_point TimeOf(std::uint64_t tick) const { return m_Epoch + tick * kSlot; }
    void Link(CSweepEntry& entry, std::uint64_t tick);
    void Unlink(CSweepEntry& entry);
    void Arm(std::uint64_t tick);
    void ArmNext();
    void OnTick();

    std::mutex m_Mutex;
    boost::asio::steady_timer m_Timer;
    const CClock::time_point m_Epoch;
    std::vector<CSweepEntry*> m_Slots;
    std::uint64_t m_Done = 0;   // every slot up to this tick has been swept
    std::uint64_t m_Armed = 0;  // the tick the timer waits for; 0: it does not wait
    std::size_t m_Count = 0;
};

}  // namespace Platform::Http
