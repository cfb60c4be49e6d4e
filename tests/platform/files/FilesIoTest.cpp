/*
 * Checks opening, reading, writing, deleting, sizes and times of files through the Windows-style
 * calls, comparing the results with what the disk holds. Each test works in its own CScratchDir,
 * opens files through Open and mostly leaves closing to CHandle. Where an error code matters, the
 * last error is first set to a known value and read right after the call. Some tests take the
 * POSIX descriptor out of the handle with Platform::FdFromHandle, so the two views of a file must
 * agree.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FilesScratch.h"
#include "platform/Files.h"
#include "platform/SysTime.h"
#include "platform/core/Handle.h"

namespace {

// Closes the handle at the end of the scope.
class CHandle {
  public:
    // Takes over the handle, which may be INVALID_HANDLE_VALUE from a failed open; the destructor
    // then closes nothing.
    explicit CHandle(HANDLE handle) : m_Handle(handle) {}
    ~CHandle() {
        if (m_Handle != INVALID_HANDLE_VALUE) CloseHandle(m_Handle);
    }
    // A copy would close the same handle twice.
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE Get() const { return m_Handle; }
    bool Valid() const { return m_Handle != INVALID_HANDLE_VALUE; }

  private:
    HANDLE m_Handle;
};

// Shares reading and writing so that the tests can open a file again while a handle is still held.
// The result is a raw handle: a caller that expects success has to wrap it in CHandle or close it.
HANDLE Open(const std::u16string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags, nullptr);
}

}  // namespace

TEST(FilesCreate, DispositionsOnMissingAndExistingFiles) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;          // the last error afterwards
        const char* content;  // what the file holds afterwards, or null when there is none
    };
    // The two ALWAYS dispositions succeed on an existing file and still report
    // ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there. Of the two,
    // CREATE_ALWAYS empties it and OPEN_ALWAYS keeps "old".
    const Case cases[] = {
        {CREATE_NEW, false, true, NO_ERROR, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, NO_ERROR, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, NO_ERROR, "old"},
        {OPEN_ALWAYS, false, true, NO_ERROR, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, NO_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        CScratchDir dir;
        if (c.exists) dir.Write("f", "old");
        // A value no case expects. The cases with NO_ERROR pass only if a successful open resets
        // the last error itself.
        SetLastError(12345);
        CHandle file(Open(dir.Wide("f"), GENERIC_READ | GENERIC_WRITE, c.disposition));
        EXPECT_EQ(file.Valid(), c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::filesystem::exists(dir / "f"), c.content != nullptr);
        if (c.content != nullptr) {
            // Read while the handle is still open, so truncation has to take effect at the open
            // and not at the close.
            EXPECT_EQ(dir.Read("f"), c.content);
        }
    }
}

TEST(FilesCreate, NamesAreUtf8OnDiskAndBadNamesAreRefused) {
    CScratchDir dir;
    {
        CHandle file(Open(dir.Wide("") + u"\u00E9t\u00E9 \u6587.txt", GENERIC_WRITE, CREATE_NEW));
        ASSERT_TRUE(file.Valid());
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "\xC3\xA9t\xC3\xA9 \xE6\x96\x87.txt"));

    // An empty name, and one with a lone high surrogate, which has no UTF-8 form. Both must be
    // refused before a file is made.
    for (const std::u16string& name : {std::u16string(), dir.Wide("") + u"bad\xD800name"}) {
        SetLastError(0);
        EXPECT_EQ(Open(name, GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    SetLastError(0);
    // Zero is none of the dispositions, so the parameter is at fault here and not the name.
    EXPECT_EQ(Open(dir.Wide("x"), GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FilesCreate, DirectoriesOpenOnlyWithBackupSemantics) {
    CScratchDir dir;
    std::filesystem::create_directory(dir / "sub");
    SetLastError(0);
    // The directory exists, so the refusal is about access and must not read as a missing file.
    EXPECT_EQ(Open(dir.Wide("sub"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CHandle directory(Open(dir.Wide("sub"), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    EXPECT_TRUE(directory.Valid());
}

TEST(FilesCreate, FileTypeTellsRegularFilesFromDevicesAndPipes) {
    CScratchDir dir;
    dir.Write("plain", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::u16string path;
        DWORD type;
    };
    // Opening the FIFO must not wait for a writer.
    for (const Case& c : {Case{dir.Wide("plain"), FILE_TYPE_DISK}, Case{dir.Wide("fifo"), FILE_TYPE_PIPE},
                          Case{u"/dev/null", FILE_TYPE_CHAR}}) {
        CHandle file(Open(c.path, GENERIC_READ, OPEN_EXISTING));
        ASSERT_TRUE(file.Valid());
        EXPECT_EQ(GetFileType(file.Get()), c.type);
    }
    SetLastError(0);
    EXPECT_EQ(GetFileType(INVALID_HANDLE_VALUE), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FilesReadWrite, WritesGoSequentiallyAndTheHandleIsADescriptorFromOffsetZero) {
    CScratchDir dir;
    CHandle file(Open(dir.Wide("f"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS));
    ASSERT_TRUE(file.Valid());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.Get(), "hello ", 6, &written, nullptr));
    EXPECT_EQ(written, 6u);
    ASSERT_TRUE(WriteFile(file.Get(), "world", 5, nullptr, nullptr));
    // An empty write may pass a null buffer. It still has to store the count: written holds 6 from
    // the first write and must become 0.
    ASSERT_TRUE(WriteFile(file.Get(), nullptr, 0, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(dir.Read("f"), "hello world");

    // The HTTP layer sends file chunks from the descriptor by offset.
    int fd = Platform::FdFromHandle(file.Get());
    ASSERT_GE(fd, 0);
    char bytes[16] = {};
    // pread takes its own offset and leaves the file position alone. It asks for 16 bytes and gets
    // the 11 written, and the zeroed rest of the array ends the string.
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 11);
    EXPECT_STREQ(bytes, "hello world");

    // A second open has its own position and starts at offset 0, although the first handle stands
    // at the end.
    CHandle reader(Open(dir.Wide("f"), GENERIC_READ, OPEN_EXISTING));
    char buffer[8] = {};
    DWORD got = 0;
    // Eleven bytes read eight at a time come as 8, 3 and 0. The end of the file is a successful
    // read with a count of 0, not a failure.
    ASSERT_TRUE(ReadFile(reader.Get(), buffer, 8, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "hello wo");
    ASSERT_TRUE(ReadFile(reader.Get(), buffer, 8, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "rld");
    ASSERT_TRUE(ReadFile(reader.Get(), buffer, 8, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

TEST(FilesReadWrite, FailuresAreReported) {
    // On Linux, writing to /dev/full always fails for lack of space, which tests a full disk
    // without filling one.
    CHandle full(Open(u"/dev/full", GENERIC_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(full.Valid());
    // Starts at 99 so that the check below proves a failed write stores 0.
    DWORD written = 99;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(full.Get(), "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);

    CScratchDir dir;
    dir.Write("f", "data");
    CHandle readOnly(Open(dir.Wide("f"), GENERIC_READ, OPEN_EXISTING));
    SetLastError(0);
    EXPECT_FALSE(WriteFile(readOnly.Get(), "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FilesDelete, RemovesFilesEvenWhileOpenButNotDirectories) {
    CScratchDir dir;
    dir.Write("f", "data");
    std::filesystem::create_directory(dir / "sub");
    CHandle file(Open(dir.Wide("f"), GENERIC_READ, OPEN_EXISTING));
    // The name disappears at once while the open handle keeps the data alive, so its size can
    // still be asked for.
    ASSERT_TRUE(DeleteFileW(dir.Wide("f").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(file.Get(), &high), 4u);  // still readable through the handle

    struct Case {
        std::u16string path;
        DWORD error;
    };
    // "f" was deleted just above, so a second delete finds nothing.
    for (const Case& c : {Case{dir.Wide("f"), ERROR_FILE_NOT_FOUND}, Case{dir.Wide("sub"), ERROR_ACCESS_DENIED}}) {
        SetLastError(0);
        EXPECT_FALSE(DeleteFileW(c.path.c_str()));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
}

TEST(FilesSize, SixtyFourBitSizeThroughTheHighPart) {
    CScratchDir dir;
    // Sparse: costs nothing on disk. 0x1FFFFFFFF has the low part INVALID_FILE_SIZE.
    for (ULONGLONG size : {ULONGLONG{0}, ULONGLONG{1025}, ULONGLONG{0x1FFFFFFFF}, ULONGLONG{5} << 30}) {
        // CREATE_ALWAYS empties the file left by the previous size, and the handle is closed at
        // the end of each pass.
        CHandle file(Open(dir.Wide("f"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS));
        ASSERT_EQ(::ftruncate(Platform::FdFromHandle(file.Get()), static_cast<off_t>(size)), 0);
        // Starts non-zero so that a small size passes only if the high part is really written: for
        // 1025, an untouched value would give 0xDEAD00000401.
        DWORD high = 0xDEAD;
        SetLastError(ERROR_ACCESS_DENIED);
        DWORD low = GetFileSize(file.Get(), &high);
        // For 0x1FFFFFFFF the halves are high 1 and low 0xFFFFFFFF, and widening before the shift
        // keeps the high one.
        EXPECT_EQ((ULONGLONG{high} << 32) | low, size);
        EXPECT_EQ(GetLastError(), NO_ERROR);  // tells a real 0xFFFFFFFF low part from failure
        EXPECT_EQ(GetFileSize(file.Get(), nullptr), low);
    }
    SetLastError(0);
    EXPECT_EQ(GetFileSize(INVALID_HANDLE_VALUE, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FilesTime, LastWriteTimeIsTheModificationTimeToTheTick) {
    CScratchDir dir;
    dir.Write("f", "x");
    // 1994-11-06 08:49:37.250 UTC, with sub-millisecond digits that must survive.
    timespec times[2] = {{784111777, 250'000'300}, {784111777, 250'000'300}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    CHandle file(Open(dir.Wide("f"), GENERIC_READ, OPEN_EXISTING));
    FILETIME written{}, accessed{}, created{};
    ASSERT_TRUE(GetFileTime(file.Get(), nullptr, nullptr, &written));
    ASSERT_TRUE(GetFileTime(file.Get(), &created, &accessed, nullptr));
    ULONGLONG ticks = (ULONGLONG{written.dwHighDateTime} << 32) | written.dwLowDateTime;
    // The fraction of 250000300 ns is 2500003 ticks of 100 ns, hence the final 3. The whole
    // seconds count from 1601: (784111777 + 11644473600) * 10000000.
    EXPECT_EQ(ticks, 124285853772500003ull);
    // Both times were set to the same value above, so they must compare equal.
    EXPECT_EQ(CompareFileTime(&written, &accessed), 0);

    SYSTEMTIME calendar{};
    ASSERT_TRUE(FileTimeToSystemTime(&written, &calendar));
    EXPECT_EQ(calendar.wYear, 1994);
    // SYSTEMTIME holds whole milliseconds, so the extra 300 ns do not show here.
    EXPECT_EQ(calendar.wMilliseconds, 250);

    SetLastError(0);
    EXPECT_FALSE(GetFileTime(INVALID_HANDLE_VALUE, nullptr, nullptr, &written));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
