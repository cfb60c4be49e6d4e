/*
 * Checks that descriptors and handles convert both ways, that closing reaches the descriptor, and
 * that Win32 errors map to HRESULTs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/WinTypes.h"
#include "platform/core/Handle.h"

TEST(Handle, CloseHandleClosesTheDescriptorOnce) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HANDLE handle = Platform::HandleFromFd(fd);
    EXPECT_EQ(Platform::FdFromHandle(handle), fd);
    EXPECT_TRUE(CloseHandle(handle));
    // F_GETFD fails on a closed descriptor, so this asks the system itself.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(Handle, InvalidHandlesAreRefusedWithTheLastError) {
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(Platform::FdFromHandle(handle), -1);
    }
}

TEST(Handle, HresultFromWin32) {
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    // The error is 183, or 0xB7, placed under the failure bit and facility 7.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)), 0x800700B7u);
}
