/*
 * Checks that GetTickCount64 never runs backwards and that a CFixedTickCount pins it to a chosen
 * value while the object lives.
 */
#include <gtest/gtest.h>

#include "platform/TickCount.h"
#include "platform/tick/TickTestSeam.h"

TEST(TickCount, NeverGoesBack) {
    ULONGLONG previous = GetTickCount64();
    for (int i = 0; i < 100000; ++i) {
        ULONGLONG now = GetTickCount64();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(TickCount, ASetClockHoldsUntilReleased) {
    {
        // The inner scope ends this object's life before the real clock is read again.
        Platform::CFixedTickCount clock(120000);
        EXPECT_EQ(GetTickCount64(), 120000u);
        clock.Set(0);
        EXPECT_EQ(GetTickCount64(), 0u);
    }
    // The monotonic clock counts from system start, far past a few ms.
    ULONGLONG now = GetTickCount64();
    EXPECT_GT(now, 0u);
    EXPECT_GE(GetTickCount64(), now);
}
