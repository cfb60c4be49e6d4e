/*
 * Checks that the processor count follows the machine or a scoped override, that an unknown group
 * fails through the last error, and that thread ids tell live threads apart.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/SystemInfo.h"
#include "platform/system/ProcessorCount.h"

TEST(SystemInfo, ProcessorCountIsTheHardwareConcurrency) {
    EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), std::thread::hardware_concurrency());
    EXPECT_EQ(GetActiveProcessorCount(0), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

TEST(SystemInfo, UnknownProcessorGroupGivesZeroAndTheLastError) {
    SetLastError(0);
    EXPECT_EQ(GetActiveProcessorCount(1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SystemInfo, OverrideReportsTheChosenCountAndNests) {
    const DWORD machine = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    {
        // Each override holds for its scope, and its end brings back the count before it: machine,
        // 0, 3, 0, machine.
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
    // The join makes the write to other visible here, and this thread stays alive meanwhile, so
    // its id cannot be reused.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}
