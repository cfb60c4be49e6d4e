// Free space of the file system behind a path, as the post echo checks it.
#include <gtest/gtest.h>

#include <string>

#include <sys/statvfs.h>

#include "FilesScratch.h"
#include "platform/Files.h"

TEST(FilesDiskSpace, ReportsTheFileSystemOfAnyPathOnIt) {
    CScratchDir dir;
    dir.Write("file", "x");
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(dir.Wide("").c_str(), &available, &total, &free));
    struct statvfs status {};
    ASSERT_EQ(::statvfs(dir.Path().c_str(), &status), 0);
    EXPECT_EQ(total.QuadPart, static_cast<ULONGLONG>(status.f_blocks) * status.f_frsize);
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(available.QuadPart, free.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    // A file names its file system as well; the pointers may be null.
    ULARGE_INTEGER fileTotal{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(dir.Wide("file").c_str(), nullptr, &fileTotal, nullptr));
    EXPECT_EQ(fileTotal.QuadPart, total.QuadPart);
}

TEST(FilesDiskSpace, AMissingOrEmptyPathFails) {
    CScratchDir dir;
    ULARGE_INTEGER available{};
    SetLastError(0);
    EXPECT_FALSE(GetDiskFreeSpaceExW(dir.Wide("missing/deeper").c_str(), &available, nullptr, nullptr));
    DWORD error = GetLastError();
    EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"", &available, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}
