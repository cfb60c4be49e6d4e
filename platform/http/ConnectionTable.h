// Every live connection by slot. Request and connection ids carry the slot in
// their low bits, so finding the connection of a request id is an index.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ThreadSafety.h"

namespace Platform::Http {

class CRequestCarrier;

class CConnectionTable {
  public:
    static constexpr unsigned kSlotBits = 24;
    static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;

    // False when every slot is taken, `limit` connections are live, or the
    // table is closed.
    bool Add(std::shared_ptr<CRequestCarrier> connection, std::uint32_t& slot, std::size_t limit) EXCLUDES(m_Mutex);
    void Remove(std::uint32_t slot, const CRequestCarrier* connection) EXCLUDES(m_Mutex);
    std::shared_ptr<CRequestCarrier> Find(std::uint64_t id) const EXCLUDES(m_Mutex);
    std::vector<std::shared_ptr<CRequestCarrier>> All() const EXCLUDES(m_Mutex);
    // The connections that have waited idle for a request the longest, the
    // longest first: an eighth of the idle ones, at least one, at most `count`.
    std::vector<std::shared_ptr<CRequestCarrier>> OldestIdle(std::size_t count) const EXCLUDES(m_Mutex);
    std::size_t Count() const EXCLUDES(m_Mutex);
    // Takes no connection from now on and returns those it holds: what the
    // caller closes is then every connection there will ever be.
    std::vector<std::shared_ptr<CRequestCarrier>> Close() EXCLUDES(m_Mutex);

  private:
    mutable Tessaloom::CMutex m_Mutex;
    std::vector<std::shared_ptr<CRequestCarrier>> m_Slots GUARDED_BY(m_Mutex);
    std::vector<std::uint32_t> m_Free GUARDED_BY(m_Mutex);
    std::size_t m_Count GUARDED_BY(m_Mutex) = 0;
    bool m_Closed GUARDED_BY(m_Mutex) = false;
};

}  // namespace Platform::Http
