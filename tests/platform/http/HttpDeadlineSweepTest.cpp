// The I/O thread's deadline sweep: an entry expires once, never before its
// time, and not at all once it is taken out of line; moving it moves its
// expiry; entries a whole turn of the wheel ahead share slots with near ones
// without expiring with them; other threads move entries while the sweep runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/http/DeadlineSweep.h"

using Platform::Http::CDeadlineSweep;
using Platform::Http::CSweepEntry;
using CClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class CProbe final : public CSweepEntry, public std::enable_shared_from_this<CProbe> {
  public:
    explicit CProbe(CDeadlineSweep& sweep) : m_Sweep(sweep) {}
    ~CProbe() { m_Sweep.Remove(*this); }

    // The due time is noted before the sweep can see it. An earlier time
    // that has not come cannot have an expiry on its way, so it goes.
    void Set(CClock::time_point due) {
        {
            std::lock_guard lock(m_Mutex);
            const auto now = CClock::now();
            std::erase_if(m_Dues, [&](CClock::time_point earlier) { return earlier > now; });
            m_Dues.push_back(due);
        }
        m_Sweep.Set(*this, due);
    }
    int Expiries() const { return m_Expiries.load(); }
    bool Early() const { return m_Early.load(); }

  private:
    std::shared_ptr<void> Hold() override { return weak_from_this().lock(); }
    // An expiry that was already on its way when another thread moved the
    // entry is the old time's: it is early only before every time set since
    // the last expiry. The last one set may still be in line, so it stays.
    void Expired() override {
        std::lock_guard lock(m_Mutex);
        if (!m_Dues.empty() && CClock::now() < *std::min_element(m_Dues.begin(), m_Dues.end())) m_Early = true;
        if (m_Dues.size() > 1) m_Dues.erase(m_Dues.begin(), m_Dues.end() - 1);
        ++m_Expiries;
    }

    CDeadlineSweep& m_Sweep;
    std::mutex m_Mutex;
    std::vector<CClock::time_point> m_Dues;  // guarded by m_Mutex
    std::atomic<int> m_Expiries{0};
    std::atomic<bool> m_Early{false};
};

class HttpDeadlineSweep : public ::testing::Test {
  protected:
    std::shared_ptr<CProbe> Probe() { return std::make_shared<CProbe>(m_Sweep); }
    // Runs the sweep's thread until `done`; the bound only keeps a broken
    // sweep from hanging the test.
    template <typename F>
    bool RunUntil(F done) {
        const auto bound = CClock::now() + 10s;
        while (!done() && CClock::now() < bound) {
            m_Io.restart();
            m_Io.run_for(5ms);
        }
        return done();
    }

    boost::asio::io_context m_Io{1};
    CDeadlineSweep m_Sweep{m_Io};
};

TEST_F(HttpDeadlineSweep, AnEntryExpiresOnceNeverEarlyAndNotAtAllOnceRemoved) {
    enum class EThen { Nothing, MoveLater, Remove };
    struct CCase {
        const char* m_Name;
        CClock::duration m_First;
        EThen m_Then;
        int m_Expiries;
    };
    const CCase cases[] = {
        {"a near time", 30ms, EThen::Nothing, 1},
        {"a time already past", -1s, EThen::Nothing, 1},
        {"moved from a near time to a later one", 20ms, EThen::MoveLater, 1},
        {"taken out of line", 20ms, EThen::Remove, 0},
        // Its slot comes round within the run; it is not due then.
        {"a whole turn of the wheel ahead", CDeadlineSweep::kSlots * CDeadlineSweep::kSlot + 30ms, EThen::Nothing, 0},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        auto probe = Probe();
        auto marker = Probe();  // expires after every near time of the case
        probe->Set(CClock::now() + c.m_First);
        if (c.m_Then == EThen::MoveLater) probe->Set(CClock::now() + 150ms);
        if (c.m_Then == EThen::Remove) m_Sweep.Remove(*probe);
        marker->Set(CClock::now() + 200ms);
        ASSERT_TRUE(RunUntil([&] { return marker->Expiries() == 1; }));
        EXPECT_EQ(probe->Expiries(), c.m_Expiries);
        EXPECT_FALSE(probe->Early());
        EXPECT_FALSE(marker->Early());
        EXPECT_EQ(m_Sweep.Count(), c.m_Expiries == 0 && c.m_Then != EThen::Remove ? 1u : 0u);
    }
}

// Many entries in shared slots, set, moved and removed by another thread
// while the sweep runs: none expires early, each left in line expires, and
// the wheel ends empty.
TEST_F(HttpDeadlineSweep, EntriesMovedAndRemovedFromAnotherThreadWhileItSweeps) {
    constexpr int kEntries = 300;
    std::vector<std::shared_ptr<CProbe>> probes;
    for (int i = 0; i < kEntries; ++i) probes.push_back(Probe());
    std::vector<bool> removed(kEntries, false);
    std::atomic<bool> setterDone{false};
    std::thread setter([&] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> spread(0, 150);
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < kEntries; ++i) {
                if (round == 2 && i % 5 == 0) {
                    m_Sweep.Remove(*probes[i]);
                    removed[i] = true;
                } else if (round < 2 || i % 3 == 0) {
                    probes[i]->Set(CClock::now() + std::chrono::milliseconds(spread(random)));
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        setterDone = true;
    });
    ASSERT_TRUE(RunUntil([&] { return setterDone.load() && m_Sweep.Count() == 0; }));
    setter.join();
    // An entry may have expired in an earlier round and been set again; the
    // rounds after it are what count.
    for (int i = 0; i < kEntries; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(probes[i]->Early());
        if (!removed[i]) {
            EXPECT_GE(probes[i]->Expiries(), 1);
        }
        EXPECT_LE(probes[i]->Expiries(), 3);
    }
}

}  // namespace
