// Every live connection by slot. Request and connection ids carry the slot in
// their low bits, so finding the connection of a request id is an index.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform::Http {

class CConnection;

class CConnectionTable {
  public:
    static constexpr unsigned kSlotBits = 24;
    static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;

    // False when every slot is taken, `limit` connections are live, or the
    // table is closed.
    bool Add(std::shared_ptr<CConnection> connection, std::uint32_t& slot, std::size_t limit);
    void Remove(std::uint32_t slot, const CConnection* connection);
    std::shared_ptr<CConnection> Find(std::uint64_t id) const;
    std::vector<std::shared_ptr<CConnection>> All() const;
    // The connections that have waited idle for a request the longest, the
    // longest first: an eighth of the idle ones, at least one, at most `count`.
    std::vector<std::shared_ptr<CConnection>> OldestIdle(std::size_t count) const;
    std::size_t Count() const;
    // Takes no connection from now on and returns those it holds: what the
    // caller closes is then every connection there will ever be.
    std::vector<std::shared_ptr<CConnection>> Close();

  private:
    mutable std::mutex m_Mutex;
    std::vector<std::shared_ptr<CConnection>> m_Slots;
    std::vector<std::uint32_t> m_Free;
    std::size_t m_Count = 0;
    bool m_Closed = false;
};

}  // namespace Platform::Http
