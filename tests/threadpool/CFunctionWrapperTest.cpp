/*
 * Checks a move-only holder of a callable: it calls what it holds, hands that over on a move, and
 * destroys it when it is replaced or goes out of scope. The use count of a shared pointer inside
 * the held object shows when that object dies. For a packaged task, the future taken beforehand
 * shows what a waiter sees if the task is destroyed unrun.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "threadpool/CFunctionWrapper.h"

using Skelvane::CFunctionWrapper;

static_assert(!std::is_copy_constructible_v<CFunctionWrapper>);
static_assert(std::is_nothrow_move_constructible_v<CFunctionWrapper>);

TEST(CFunctionWrapper, CallsMovesAndDestroysTheHeldObject) {
    struct CProbe {
        int* m_Calls;
        std::shared_ptr<int> m_Alive;
        void operator()() { ++*m_Calls; }
    };
    int calls = 0;
    auto alive = std::make_shared<int>(0);
    CFunctionWrapper wrapper(CProbe{&calls, alive});
    // The local pointer and the held probe make two; the CProbe temporary is already gone.
    EXPECT_EQ(alive.use_count(), 2);
    wrapper();
    EXPECT_EQ(calls, 1);

    CFunctionWrapper moved(std::move(wrapper));
    EXPECT_FALSE(wrapper);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_THROW(wrapper(), std::bad_function_call);
    moved();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(alive.use_count(), 2);

    // Assigning an empty wrapper must destroy the held probe at once, which takes the count from 2
    // to 1.
    moved = CFunctionWrapper();
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(CFunctionWrapper, HoldsAPackagedTaskAndBreaksItsPromiseWhenDestroyedUnrun) {
    std::packaged_task<int()> run([] { return 7; });
    std::future<int> ran = run.get_future();
    CFunctionWrapper(std::move(run))();
    EXPECT_EQ(ran.get(), 7);

    std::packaged_task<int()> drop([] { return 8; });
    std::future<int> dropped = drop.get_future();
    { CFunctionWrapper unrun(std::move(drop)); }
    try {
        dropped.get();
        ADD_FAILURE() << "a dropped task must not deliver a value";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}
