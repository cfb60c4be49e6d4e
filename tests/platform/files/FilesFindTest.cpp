/*
 * Searches scratch directories through FindFirstFileW, FindNextFileW and FindClose and checks the
 * names, attributes, sizes and times that come back. The tests build the directory with standard
 * library and POSIX calls, and Search then runs one pattern to its end and returns the entries as
 * a map. A search that fails to start gives an empty map, so the last test calls the functions
 * directly to see error codes. It also checks that file handles and search handles cannot stand in
 * for each other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "FilesScratch.h"
#include "platform/Files.h"

namespace {

// Holds copies of the fields the tests compare, since Search clears and reuses its find data for
// the next entry.
struct CEntry {
    DWORD attributes;
    ULONGLONG size;
    FILETIME written;
};

// Every entry a search reports, by name; fails the test on a name seen twice.
std::map<std::u16string, CEntry> Search(const std::u16string& pattern) {
    std::map<std::u16string, CEntry> entries;
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        // The high half is widened to 64 bits before the shift, which would otherwise lose it. 5
        // << 30 is 0x140000000 and arrives as high 1 and low 0x40000000.
        CEntry entry{data.dwFileAttributes, (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
                     data.ftLastWriteTime};
        EXPECT_TRUE(entries.emplace(data.cFileName, entry).second);
        // Cleared before each further call, so a field the call fails to fill cannot pass with the
        // previous entry's value.
        data = WIN32_FIND_DATAW{};
    } while (FindNextFileW(search, &data));
    // Read before FindClose, which could change the last error. It tells a search that ran out of
    // entries from one that broke off.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    return entries;
}

}  // namespace

TEST(FilesFind, ReportsEveryEntryWithItsKindSizeAndTime) {
    CScratchDir dir;
    dir.Write("empty", "");
    dir.Write("B.TXT", std::string(1025, 'b'));
    dir.Write(".hidden", "h");
    dir.Write("\xC3\xA9t\xC3\xA9.txt", "x");
    dir.Write("locked", "l");
    // Without any write permission the file must be reported as read-only.
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read);
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The relative target is resolved from the link's own directory, so "link" reports the 1025
    // bytes of B.TXT.
    std::filesystem::create_symlink("B.TXT", dir / "link");
    std::filesystem::create_symlink("nowhere", dir / "dangling");
    dir.Write("bad\xFF", "not UTF-8");
    dir.Write("big", "");
    std::filesystem::resize_file(dir / "big", ULONGLONG{5} << 30);  // sparse, beyond 32 bits
    // The first element is the access time and the second the modification time, here 784111777.25
    // seconds after 1970.
    timespec times[2] = {{784111777, 250'000'000}, {784111777, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "empty").c_str(), times, 0), 0);

    // The pattern "*.*" must also match names without a dot, such as "empty" and "sub".
    std::map<std::u16string, CEntry> entries = Search(dir.Wide("*.*"));
    std::map<std::u16string, std::pair<DWORD, ULONGLONG>> expected = {
        {u".", {FILE_ATTRIBUTE_DIRECTORY, 0}},
        {u"..", {FILE_ATTRIBUTE_DIRECTORY, 0}},
        {u"empty", {FILE_ATTRIBUTE_NORMAL, 0}},
        {u"B.TXT", {FILE_ATTRIBUTE_NORMAL, 1025}},
        {u".hidden", {FILE_ATTRIBUTE_HIDDEN, 1}},
        {u"\u00E9t\u00E9.txt", {FILE_ATTRIBUTE_NORMAL, 1}},
        {u"locked", {FILE_ATTRIBUTE_READONLY, 1}},
        {u"sub", {FILE_ATTRIBUTE_DIRECTORY, 0}},
        {u"fifo", {FILE_ATTRIBUTE_DEVICE, 0}},
        {u"link", {FILE_ATTRIBUTE_NORMAL, 1025}},  // links are followed
        {u"big", {FILE_ATTRIBUTE_NORMAL, ULONGLONG{5} << 30}},
    };  // "dangling" and the name that is not UTF-8 are passed over
    // Equal sizes, together with finding each expected name below, rule out extra entries. It is
    // an ASSERT because the later at() would throw on a missing name.
    ASSERT_EQ(entries.size(), expected.size());
    for (const auto& [name, want] : expected) {
        auto found = entries.find(name);
        ASSERT_NE(found, entries.end()) << std::filesystem::path(name).string();
        EXPECT_EQ(found->second.attributes, want.first) << std::filesystem::path(name).string();
        EXPECT_EQ(found->second.size, want.second) << std::filesystem::path(name).string();
    }
    const FILETIME& written = entries.at(u"empty").written;
    // FILETIME counts 100 ns ticks from 1601, which is 11644473600 seconds before 1970: (784111777
    // + 11644473600) * 10000000 + 2500000 gives this value.
    EXPECT_EQ((ULONGLONG{written.dwHighDateTime} << 32) | written.dwLowDateTime, 124285853772500000ull);
}

TEST(FilesFind, PatternsMatchWithoutRegardToCase) {
    CScratchDir dir;
    for (const char* name : {"a.txt", "B.TXT", "c.log", "noext"}) dir.Write(name, "");
    struct Case {
        std::u16string pattern;
        std::size_t count;
    };
    // Six is the four files plus "." and "..", which "*" and "*.*" both match.
    for (const Case& c : {Case{u"*.txt", 2}, Case{u"?.LOG", 1}, Case{u"noext", 1}, Case{u"*", 6}, Case{u"*.*", 6}}) {
        // Wide("") ends in a slash, so the pattern can be appended directly.
        EXPECT_EQ(Search(dir.Wide("") + c.pattern).size(), c.count) << std::filesystem::path(c.pattern).string();
    }
}

TEST(FilesFind, RelativePatternsSearchTheWorkingDirectory) {
    CScratchDir dir;
    dir.Write("here", "");
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    std::map<std::u16string, CEntry> entries = Search(u"*.*");
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the scratch directory is removed.
    std::filesystem::current_path(previous);
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.count(u"here"), 1u);
}

TEST(FilesFind, FailuresAndForeignHandles) {
    CScratchDir dir;
    WIN32_FIND_DATAW data{};
    struct Case {
        std::u16string pattern;
        DWORD error;
    };
    for (const Case& c :
         {Case{dir.Wide("*.none"), ERROR_FILE_NOT_FOUND}, Case{dir.Wide("missing/*.*"), ERROR_PATH_NOT_FOUND}}) {
        // Cleared so that an error left by the previous case cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(FindFirstFileW(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A file handle is no search handle, and the reverse.
    dir.Write("f", "");
    HANDLE file = CreateFileW(dir.Wide("f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindNextFileW(file, &data));
    EXPECT_FALSE(FindClose(file));
    // Closing succeeds only because the refused FindClose left the file open.
    EXPECT_TRUE(CloseHandle(file));

    HANDLE search = FindFirstFileW(dir.Wide("*.*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FindClose(search));
}
