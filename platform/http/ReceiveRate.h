// The minimum receive rate of a request body, over a sliding window: once
// the first window (the grace time) is over, the bytes that arrived within
// the last window must come to the rate over that window. A burst of bytes
// then buys at most one window of silence, however large it was, where an
// average since the start would let it buy its size divided by the rate.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Platform::Http {

class CReceiveRate {
  public:
    using CClock = std::chrono::steady_clock;

    // Counting begins at `now`: the body may take `window` before the rate
    // (bytes per second, at least 1) applies.
    void Start(CClock::time_point now, CClock::duration window, std::uint64_t rate);
    void Arrived(std::uint64_t bytes, CClock::time_point now);
    // When the body is too slow if nothing more arrives: the window falls
    // short of the rate, or `gap` has gone by since the last arrival.
    CClock::time_point Deadline(CClock::duration gap) const;

  private:
    // The window is counted in this many slots; it is short of the rate once
    // its full slots (the current one is partly over) hold too little.
    static constexpr std::size_t kSlots = 8;

    CClock::time_point m_Start;
    CClock::time_point m_Last;  // the last arrival, or the start
    CClock::duration m_Slot{1};
    std::uint64_t m_Needed = 1;   // bytes the window must hold
    std::uint64_t m_Current = 0;  // the slot of the last arrival, counted from the start
    std::array<std::uint64_t, kSlots> m_Bytes{};
};

}  // namespace Platform::Http
