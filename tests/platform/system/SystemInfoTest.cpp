/*
 * Checks the processor count and the thread id as a caller sees them. The count is taken on the
 * whole machine, then in a thread pinned to one processor, then under scoped overrides that
 * replace the number until they go out of scope.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "platform/SystemInfo.h"
#include "platform/system/ProcessorCount.h"

// Run on fewer processors than the machine has (a child thread's affinity is
// its own), the count follows the affinity; it never exceeds the machine's.
TEST(SystemInfo, ProcessorCountIsWhatTheProcessMayRunOn) {
    EXPECT_LE(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), std::thread::hardware_concurrency());
    EXPECT_GE(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1u);
    EXPECT_EQ(GetActiveProcessorCount(0), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    DWORD pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // The processor the thread is running on is one it may use; a fixed number such as 0 could
        // lie outside the allowed set.
        CPU_SET(sched_getcpu(), &one);
        // A failed ASSERT leaves just the lambda, so pinned stays 0 and the check after join fails
        // as well.
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        pinned = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    }).join();
    EXPECT_EQ(pinned, 1u);
}

TEST(SystemInfo, UnknownProcessorGroupGivesZeroAndTheLastError) {
    SetLastError(0);
    EXPECT_EQ(GetActiveProcessorCount(1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SystemInfo, OverrideReportsTheChosenCountAndNests) {
    const DWORD machine = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    {
        // Zero must count as a chosen value, not as "no override".
        Platform::CProcessorCountOverride zero(0);
        EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 0u);
        {
            Platform::CProcessorCountOverride three(3);
            EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 3u);
        }
        EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 0u);
    }
    EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), machine);
}

TEST(SystemInfo, ThreadIdIsStablePerThreadAndDistinctAcrossLiveThreads) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD other = 0;
    // The calling thread is alive throughout, so its id cannot be handed to the child.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}
