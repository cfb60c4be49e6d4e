/*
 * Checks that an owning handle releases a live value once and leaves other values alone. The
 * traits log each release in one global list, so every check clears it first and compares it after
 * the owner's scope has ended.
 */
#include <gtest/gtest.h>

#include <vector>

#include "server/OwnedHandle.h"

namespace {

// Records every release; -1 is empty and 0 is a value that was never live.
std::vector<int> g_Closed;

struct CCountingTraits {
    static int Empty() { return -1; }
    // Both -1 and 0 are not live, so an owner that merely compared with Empty() would wrongly
    // release 0.
    static bool IsValid(int value) { return value > 0; }
    static void Close(int value) { g_Closed.push_back(value); }
};

using COwnedInt = HTTPServer::COwnedHandle<int, CCountingTraits>;

TEST(OwnedHandle, ReleasesALiveObjectExactlyOnceAndNothingElse) {
    struct Case {
        const char* name;
        int value;
        bool closeEarly;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"live, released when the owner goes", 7, false, {7}},
        {"live, closed early, not again at the end", 7, true, {7}},
        {"empty", -1, false, {}},
        {"not live though not the empty value", 0, true, {}},
    };
    for (const Case& c : cases) {
        g_Closed.clear();
        {
            COwnedInt owner(c.value);
            if (c.closeEarly) {
                owner.Close();
                EXPECT_FALSE(owner.IsValid()) << c.name;
                // Holds for the 0 case too: Close resets the value to -1 though nothing was
                // released.
                EXPECT_EQ(owner.Get(), -1) << c.name;
            }
        }
        EXPECT_EQ(g_Closed, c.closed) << c.name;
    }
}

TEST(OwnedHandle, AttachedObjectIsOwnedLikeAConstructedOne) {
    g_Closed.clear();
    {
        COwnedInt owner;
        EXPECT_FALSE(owner.IsValid());
        owner.Attach(3);
        EXPECT_TRUE(owner.IsValid());
        EXPECT_EQ(owner.Get(), 3);
    }
    EXPECT_EQ(g_Closed, std::vector<int>{3});
}

}  // namespace
