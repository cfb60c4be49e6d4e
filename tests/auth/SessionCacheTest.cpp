#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/SecHandle.h"
#include "auth/SessionCache.h"
#include "platform/TickCount.h"
#include "platform/rpc/RpcTestSeam.h"
#include "platform/tick/TickTestSeam.h"
#include "server/Trace.h"

namespace {

// The created tick is taken as given and not read from the clock, so a test can make an entry of
// whatever age it needs.
std::shared_ptr<Auth::CSession> Entry(ULONGLONG createdTick, bool completed = false, std::string nonce = {}) {
    auto session = std::make_shared<Auth::CSession>();
    session->m_CreatedTick = createdTick;
    session->m_Nonce = std::move(nonce);
    session->m_Completed = completed;
    return session;
}

std::vector<std::string> Ids(Auth::CSessionCache& cache) {
    std::vector<std::string> ids;
    // A predicate that never matches sees every entry, in id order.
    cache.FindSessionIf([&](const Auth::CSession& session) {
        ids.push_back(session.m_Nonce);
        return false;
    });
    return ids;
}

// Every entry below carries its id in m_Nonce, so Ids() lists the cache.
void Store(Auth::CSessionCache& cache, const std::string& id, ULONGLONG createdTick, bool completed = false) {
    cache.StoreSession(id, Entry(createdTick, completed, id));
}

// The first flush keeps lines of earlier work out of the capture; the second brings the action's
// own lines into it before the text is taken.
std::string Captured(const std::function<void()>& action) {
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    action();
    (void)HTTPServer::FlushTraces();
    return testing::internal::GetCapturedStdout();
}

// Lies well above the 120000 ms lifetime, so that T - 120001 (4879999) does not wrap in the
// unsigned type.
constexpr ULONGLONG T = 5000000;

}  // namespace

TEST(CreateSessionId, GivesThirtyTwoLowerCaseHexDigitsDifferentEachTime) {
    const std::regex form("[0-9a-f]{32}");
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        std::string id;
        ASSERT_EQ(Auth::CreateSessionId(id), 0);
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        ids.insert(id);
    }
    // The set drops duplicates, so a size of 1000 means that no id came twice.
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(CreateSessionId, FailureIsNegativeAndLeavesTheIdAsItWas) {
    std::string id = "unchanged";
    Platform::SetUuidCreateResultForTesting(RPC_S_UUID_NO_ADDRESS);
    EXPECT_LT(Auth::CreateSessionId(id), 0);
    Platform::SetUuidCreateResultForTesting(RPC_S_OK);
    EXPECT_EQ(id, "unchanged");
}

// RPC_S_UUID_LOCAL_ONLY is not RPC_S_OK, so an implementation that accepts RPC_S_OK alone fails
// here.
TEST(CreateSessionId, ALocalOnlyUuidCountsAsSuccess) {
    std::string id;
    Platform::SetUuidCreateResultForTesting(RPC_S_UUID_LOCAL_ONLY);
    LONG status = Auth::CreateSessionId(id);
    // The seam is set back before the checks, so the forced result does not reach later tests.
    Platform::SetUuidCreateResultForTesting(RPC_S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(id.size(), 32u);
}

TEST(SessionCache, ANewCacheIsEmpty) {
    Auth::CSessionCache cache;
    EXPECT_TRUE(Ids(cache).empty());
    EXPECT_EQ(cache.FindSession("x"), nullptr);
}

TEST(SessionCache, EntryStaysAtExactlyTheLifetimeAndGoesOneMillisecondLater) {
    Auth::CSessionCache cache;
    Store(cache, "0123456789abcdef0123456789abcdef", T);
    Platform::CFixedTickCount clock(T + 120000);
    EXPECT_EQ(Captured([&] { cache.SweepSessions(); }), "");
    EXPECT_NE(cache.FindSession("0123456789abcdef0123456789abcdef"), nullptr);

    // The age is now 120001 ms. An entry goes only when its age is greater than the lifetime, not
    // when it equals it.
    clock.Set(T + 120001);
    EXPECT_EQ(Captured([&] { cache.SweepSessions(); }),
              "Removed not completed session 0123456789abcdef0123456789abcdef from cache\n");
    EXPECT_EQ(cache.FindSession("0123456789abcdef0123456789abcdef"), nullptr);
}

TEST(SessionCache, OneSweepRemovesEveryExpiredEntryInIdOrderAndKeepsTheRest) {
    Auth::CSessionCache cache;
    Store(cache, "d", T);
    Store(cache, "a", T - 1);
    Store(cache, "c", T + 1);                  // exactly 120000 ms old at the sweep
    Store(cache, "b", 0, /*completed=*/true);  // an account: never expires
    // Its tick is later than the sweep's clock, so a plain unsigned "now - created" would wrap to
    // a huge age and remove it; it has to stay.
    Store(cache, "e", T + 500000);             // stored after the sweep read the clock
    Store(cache, "f", 0);

    // At this clock "d" is 120001 ms old, "a" 120002 and "f" 5120001, so these three go; the
    // traces follow the ids, not the ages or the order of storing.
    Platform::CFixedTickCount clock(T + 120001);
    EXPECT_EQ(Captured([&] { cache.SweepSessions(); }),
              "Removed not completed session a from cache\n"
              "Removed not completed session d from cache\n"
              "Removed not completed session f from cache\n");
    EXPECT_EQ(Ids(cache), (std::vector<std::string>{"b", "c", "e"}));
}

TEST(SessionCache, AccountsSurviveEverySweepHoweverOld) {
    Auth::CSessionCache cache;
    Store(cache, "account", 0, /*completed=*/true);
    Platform::CFixedTickCount clock(0);
    // With a created tick of 0 the age equals the clock: nothing, just past the lifetime, 2^40,
    // and 2^64 - 2 near the top of the range.
    for (ULONGLONG now : {ULONGLONG{0}, ULONGLONG{120001}, ULONGLONG{1} << 40, ~ULONGLONG{0} - 1}) {
        clock.Set(now);
        EXPECT_EQ(Captured([&] { cache.SweepSessions(); }), "");
    }
    EXPECT_NE(cache.FindSession("account"), nullptr);
}

TEST(SessionCache, StoringUnderAStoredIdLeavesOnlyTheNewEntry) {
    Auth::CSessionCache cache;
    auto first = Entry(1, false, "first");
    // A weak pointer does not keep the entry alive. Since first is moved into the cache, expired()
    // shows that the second store dropped the last reference.
    std::weak_ptr<Auth::CSession> firstWatch = first;
    cache.StoreSession("id", std::move(first));
    cache.StoreSession("id", Entry(2, false, "second"));

    EXPECT_TRUE(firstWatch.expired());
    EXPECT_EQ(Ids(cache), (std::vector<std::string>{"second"}));
    ASSERT_NE(cache.FindSession("id"), nullptr);
    EXPECT_EQ(cache.FindSession("id")->m_CreatedTick, 2u);
}

TEST(SessionCache, LookupsAndRemovalsOfUnknownOrEmptyIdsPrintAndChangeNothing) {
    Auth::CSessionCache cache;
    Store(cache, "kept", 1);
    std::string printed = Captured([&] {
        EXPECT_EQ(cache.FindSession(""), nullptr);
        EXPECT_EQ(cache.FindSession("never"), nullptr);
        EXPECT_EQ(cache.FindSession("KEPT"), nullptr);  // ids compare byte-wise
        cache.RemoveSession("");
        cache.RemoveSession("never");
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(Ids(cache), (std::vector<std::string>{"kept"}));
}

TEST(SessionCache, RemovalOfAStoredIdTracesAndErases) {
    Auth::CSessionCache cache;
    Store(cache, "abc", 1, /*completed=*/true);
    auto held = cache.FindSession("abc");
    // An explicit removal has its own wording; the sweep and the bound on unfinished entries both
    // print "Removed not completed session".
    EXPECT_EQ(Captured([&] { cache.RemoveSession("abc"); }), "Removed session abc from cache\n");
    EXPECT_EQ(cache.FindSession("abc"), nullptr);
    EXPECT_EQ(held->m_Nonce, "abc");  // a found entry outlives its removal
    EXPECT_EQ(Captured([&] { cache.RemoveSession("abc"); }), "");
}

TEST(SessionCache, FindSessionIfGivesTheFirstMatchInIdOrderOrEmpty) {
    Auth::CSessionCache cache;
    Store(cache, "c", 7);
    Store(cache, "a", 1);
    Store(cache, "b", 7);
    // "b" and "c" both match and "c" was stored first, but "b" comes first in id order.
    EXPECT_EQ(cache.FindSessionIf([](const Auth::CSession& s) { return s.m_CreatedTick == 7; }), "b");
    EXPECT_EQ(cache.FindSessionIf([](const Auth::CSession& s) { return s.m_CreatedTick == 8; }), "");
    EXPECT_EQ(Captured([&] { cache.FindSessionIf([](const Auth::CSession&) { return true; }); }), "");
}

TEST(SessionCache, ConcurrentOperationsKeepEveryEntryWhole) {
    Auth::CSessionCache cache;
    Store(cache, "account", 0, /*completed=*/true);
    std::vector<std::thread> workers;
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&cache, w] {
            for (int i = 0; i < 500; ++i) {
                // The thread number is part of the id, so no two threads work on the same entry.
                std::string id = std::to_string(w) + ":" + std::to_string(i);
                // These entries take the running clock, so the sweeps made by all four threads
                // find them too young to remove.
                cache.StoreSession(id, Entry(GetTickCount64(), false, id));
                auto found = cache.FindSession(id);
                // A failed ASSERT returns from this lambda only: it ends one worker, and the
                // others go on.
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(found->m_Nonce, id);
                cache.FindSessionIf([](const Auth::CSession& s) { return s.m_Completed; });
                cache.SweepSessions();
                if (i % 2 == 0) cache.RemoveSession(id);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    (void)HTTPServer::FlushTraces();
    testing::internal::GetCapturedStdout();
    // Each worker leaves its 250 odd-numbered entries, which makes 1001 with the account. This
    // holds only while kMaxUnfinishedSessions is at least 1000; with a lower bound the oldest
    // would be dropped.
    EXPECT_EQ(Ids(cache).size(), 1u + 4u * 250u);
}

TEST(SessionCache, OfConcurrentRemovalsOfOneIdExactlyOneSucceeds) {
    Auth::CSessionCache cache;
    Store(cache, "once", 1);
    std::atomic<int> removed{0};
    std::vector<std::thread> removers;
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 16; ++i) {
        removers.emplace_back([&] {
            // The return value tells whether this very call erased the entry, so one true among 16
            // callers must match the single trace line.
            if (cache.RemoveSession("once")) ++removed;
        });
    }
    for (auto& remover : removers) remover.join();
    (void)HTTPServer::FlushTraces();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removed session once from cache\n");
    EXPECT_EQ(removed.load(), 1);
}

TEST(SessionCache, ADigestEntryIsFoundByItsNonceUntilItLeaves) {
    Auth::CSessionCache cache;
    Platform::CFixedTickCount clock(T);
    cache.StoreSession("id1", Entry(T, false, "nonce1"));
    // Exactly 120000 ms old at T, so it is still found until the clock moves on by one millisecond
    // and a sweep runs.
    cache.StoreSession("id2", Entry(T - 120000, false, "nonce2"));
    cache.StoreSession("account", Entry(T, /*completed=*/true, "salt"));
    cache.StoreSession("ntlm", Entry(T));  // no nonce

    std::string id;
    auto found = cache.FindSessionByNonce("nonce1", id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(id, "id1");
    // An account's salt is kept in the same field, but it is no nonce.
    EXPECT_EQ(cache.FindSessionByNonce("salt", id), nullptr);
    // The "ntlm" entry has an empty nonce, and a search for an empty nonce must not return it.
    EXPECT_EQ(cache.FindSessionByNonce("", id), nullptr);
    EXPECT_EQ(cache.FindSessionByNonce("NONCE1", id), nullptr);

    // Captured() serves here only to keep the trace line out of the test output.
    Captured([&] { cache.RemoveSession("id1"); });
    EXPECT_EQ(cache.FindSessionByNonce("nonce1", id), nullptr);
    ASSERT_NE(cache.FindSessionByNonce("nonce2", id), nullptr);
    clock.Set(T + 1);
    Captured([&] { cache.SweepSessions(); });
    EXPECT_EQ(cache.FindSessionByNonce("nonce2", id), nullptr);

    // Replacing an entry replaces what its id is found by.
    cache.StoreSession("id3", Entry(T, false, "old"));
    cache.StoreSession("id3", Entry(T, false, "new"));
    EXPECT_EQ(cache.FindSessionByNonce("old", id), nullptr);
    EXPECT_NE(cache.FindSessionByNonce("new", id), nullptr);
    // Two entries with one nonce: removing the earlier keeps the later found.
    cache.StoreSession("id4", Entry(T, false, "new"));
    Captured([&] { cache.RemoveSession("id3"); });
    ASSERT_NE(cache.FindSessionByNonce("new", id), nullptr);
    EXPECT_EQ(id, "id4");
}

TEST(SessionCache, UnfinishedEntriesAreBoundedTheOldestGoingFirst) {
    Auth::CSessionCache cache;
    Store(cache, "account", 0, /*completed=*/true);
    std::string printed = Captured([&] {
        for (std::size_t i = 0; i < Auth::kMaxUnfinishedSessions + 2; ++i) {
            // Ids in the reverse of their age, so id order and age order differ.
            char id[16];
            // The zero padding makes byte order equal to numeric order. The oldest entry (i = 0)
            // gets the highest id and the newest gets 00000001, so dropping by id order would take
            // the wrong ones.
            std::snprintf(id, sizeof id, "%08zu", Auth::kMaxUnfinishedSessions + 2 - i);
            cache.StoreSession(id, Entry(T + i, false, id));
        }
    });
    char first[16];
    char second[16];
    std::snprintf(first, sizeof first, "%08zu", Auth::kMaxUnfinishedSessions + 2);
    std::snprintf(second, sizeof second, "%08zu", Auth::kMaxUnfinishedSessions + 1);
    // Two entries more than the bound are stored, so exactly two go, those of i = 0 and i = 1.
    EXPECT_EQ(printed, std::string("Removed not completed session ") + first + " from cache\n" +
                           "Removed not completed session " + second + " from cache\n");
    EXPECT_EQ(Ids(cache).size(), Auth::kMaxUnfinishedSessions + 1);  // accounts do not count
    EXPECT_EQ(cache.FindSession(first), nullptr);
    EXPECT_NE(cache.FindSession("account"), nullptr);
    std::string id;
    // Each id is also the entry's nonce, so this shows that an entry dropped by the bound can no
    // longer be found by nonce either.
    EXPECT_EQ(cache.FindSessionByNonce(first, id), nullptr);
}

TEST(SessionCache, TheSweepingThreadRemovesExpiredEntriesWithoutAnyRequest) {
    // Declared outside the block so that it outlives the cache and its thread. As it stands still
    // at T, "young" cannot expire however long the test takes.
    Platform::CFixedTickCount clock(T);
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    {
        Auth::CSessionCache cache;
        cache.StoreSession("old", Entry(T - 120001));
        cache.StoreSession("young", Entry(T));
        cache.SweepEvery(std::chrono::milliseconds(5));
        // Bounded wait for the thread's work; the assertion is on the result.
        for (int i = 0; i < 2000 && cache.FindSession("old") != nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(cache.FindSession("old"), nullptr);
        EXPECT_NE(cache.FindSession("young"), nullptr);
    }  // the thread stops with the cache
    (void)HTTPServer::FlushTraces();
    // Read after the cache is destroyed, when its thread can print no more; repeated sweeps must
    // still have given just one line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removed not completed session old from cache\n");
}

namespace {

std::shared_ptr<Auth::CSession> SecurityHandshake(ULONGLONG createdTick) {
    auto session = Entry(createdTick);
    session->m_SecHandle = std::make_shared<Auth::CSecHandle>();  // empty: deletes nothing
    return session;
}

}  // namespace

TEST(SessionCache, AFloodOfOneKindOfHandshakeNeverEvictsTheOther) {
    Auth::CSessionCache cache;
    cache.StoreSession("ntlm-first-leg", SecurityHandshake(T));
    Captured([&] {
        for (std::size_t i = 0; i < Auth::kMaxUnfinishedSessions + 10; ++i) {
            const std::string id = "digest" + std::to_string(i);
            cache.StoreSession(id, Entry(T + 1 + i, false, id));
        }
    });
    EXPECT_NE(cache.FindSession("ntlm-first-leg"), nullptr);
    EXPECT_EQ(cache.FindSession("digest0"), nullptr);

    // And the other way round: security handshakes have a bound of their own.
    Captured([&] {
        // The newest of its kind: the full Digest bound takes the oldest.
        cache.StoreSession("digest-late", Entry(T + 2 * Auth::kMaxUnfinishedSessions, false, "digest-late"));
        for (std::size_t i = 0; i < Auth::kMaxUnfinishedSessions + 10; ++i) {
            cache.StoreSession("ntlm" + std::to_string(i), SecurityHandshake(T + 1 + i));
        }
    });
    EXPECT_NE(cache.FindSession("digest-late"), nullptr);
    EXPECT_EQ(cache.FindSession("ntlm-first-leg"), nullptr);
    EXPECT_EQ(Ids(cache).size(), 2 * Auth::kMaxUnfinishedSessions);
}

TEST(SessionCache, ASweepWritesItsLinesAsOneBlock) {
    constexpr int kExpired = 400;
    Auth::CSessionCache cache;
    for (int i = 0; i < kExpired; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "%04d", i);
        cache.StoreSession(id, Entry(T));
    }
    Platform::CFixedTickCount clock(T + 120001);
    std::atomic<bool> sweeping{true};
    std::string printed = Captured([&] {
        std::thread other([&] {
            while (sweeping.load()) HTTPServer::Trace("other\n");
        });
        cache.SweepSessions();
        sweeping = false;
        other.join();
    });
    std::string block;
    for (int i = 0; i < kExpired; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "Removed not completed session %04d from cache\n", i);
        block += line;
    }
    EXPECT_NE(printed.find(block), std::string::npos) << "the sweep's lines were split by another trace";
}

// Standard output becomes a pipe that is full and that nobody reads, as a
// console that stopped reading; the pipe is drained when the test is done.
class CStalledConsole {
  public:
    CStalledConsole() {
        (void)HTTPServer::FlushTraces();
        std::fflush(stdout);
        if (::pipe(m_Pipe) != 0) return;
        const int flags = ::fcntl(m_Pipe[1], F_GETFL);
        ::fcntl(m_Pipe[1], F_SETFL, flags | O_NONBLOCK);
        const char filler[4096] = {};
        while (::write(m_Pipe[1], filler, sizeof filler) > 0) {
        }
        ::fcntl(m_Pipe[1], F_SETFL, flags);
        m_Saved = ::dup(1);
        ::dup2(m_Pipe[1], 1);
    }
    CStalledConsole(const CStalledConsole&) = delete;
    CStalledConsole& operator=(const CStalledConsole&) = delete;
    // Reads the pipe until done() holds, then puts standard output back.
    void DrainUntil(const std::function<bool()>& done) {
        std::thread reader([this] {
            char buffer[4096];
            while (::read(m_Pipe[0], buffer, sizeof buffer) > 0) {
            }
        });
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)HTTPServer::FlushTraces();
        ::dup2(m_Saved, 1);
        ::close(m_Saved);
        ::close(m_Pipe[1]);
        reader.join();
        ::close(m_Pipe[0]);
    }

  private:
    int m_Pipe[2] = {-1, -1};
    int m_Saved = -1;
};

TEST(SessionCache, AStalledConsoleNeverHoldsTheCacheLock) {
    Auth::CSessionCache cache;
    Store(cache, "traced", 1);
    Store(cache, "other", 1, /*completed=*/true);
    CStalledConsole console;
    std::atomic<bool> removed{false};
    // Its trace line waits for the console for as long as the console stalls.
    std::thread remover([&] {
        cache.RemoveSession("traced");
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto lookup = std::async(std::launch::async, [&] { return cache.FindSession("other") != nullptr; });
    const bool answered = lookup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    console.DrainUntil([&] { return removed.load(); });
    remover.join();
    EXPECT_TRUE(answered) << "a lookup waited for another operation's console write";
    EXPECT_TRUE(lookup.get());
}
