/*
 * Checks how the temporary directory is chosen and how temporary file names are made in it. The
 * path tests change TMPDIR through CTmpDirVariable, which restores it at the end of the scope, and
 * read the result with GetTempPathW. The name tests work in a CScratchDir and compare the returned
 * name and number with what is on disk. They also cover many threads asking at once and
 * directories where no file can be made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FilesScratch.h"
#include "platform/Files.h"

namespace {

// Sets TMPDIR (or removes it for nullopt) for one test and puts it back.
class CTmpDirVariable {
  public:
    explicit CTmpDirVariable(const std::optional<std::string>& value) {
        // Copied into a string before the change, since setenv and unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv("TMPDIR")) m_Old = old;
        if (value)
            ::setenv("TMPDIR", value->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~CTmpDirVariable() {
        // An empty old value is put back as empty and an absent one is removed, so the two states
        // are not mixed up.
        if (m_Old)
            ::setenv("TMPDIR", m_Old->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> m_Old;
};

std::u16string TempPath() {
    WCHAR buffer[MAX_PATH] = {};
    DWORD length = GetTempPathW(MAX_PATH, buffer);
    // Built from the returned length, which must leave out the terminator; otherwise the
    // comparison with the expected path would fail.
    return std::u16string(buffer, length);
}

}  // namespace

TEST(FilesTempPath, FollowsTmpDirAndEndsInASlash) {
    struct Case {
        std::optional<std::string> variable;
        std::u16string expected;
    };
    // An empty variable counts as unset and gives /tmp/. A slash is added only where none stands
    // at the end, and the last case turns UTF-8 into UTF-16 without the directory being created
    // here.
    for (const Case& c : {Case{"/var/tmp", u"/var/tmp/"}, Case{"/var/tmp/", u"/var/tmp/"}, Case{"", u"/tmp/"},
                          Case{std::nullopt, u"/tmp/"}, Case{"/tmp/\xC3\xA9t\xC3\xA9", u"/tmp/\u00E9t\u00E9/"}}) {
        CTmpDirVariable variable(c.variable);
        EXPECT_EQ(TempPath(), c.expected) << c.variable.value_or("(unset)");
    }
}

TEST(FilesTempPath, ShortBufferGetsTheLengthNeededAndNothingWritten) {
    CTmpDirVariable variable(std::string("/var/tmp"));
    // Filled with a marker so that a write into the too small buffer would show.
    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(GetTempPathW(4, buffer), 10u);  // "/var/tmp/" and its terminator
    EXPECT_EQ(buffer[0], u'x');
    WCHAR exact[10] = {};
    // On success the length excludes the terminator, so the result is 9 where the short buffer was
    // told 10. A buffer of exactly 10 is enough.
    EXPECT_EQ(GetTempPathW(10, exact), 9u);
    EXPECT_EQ(std::u16string(exact), u"/var/tmp/");
}

TEST(FilesTempFileName, CreatesANewEmptyFileWithThePrefixAndItsNumber) {
    CScratchDir dir;
    std::u16string path = dir.Path().u16string();  // no trailing slash: one is added
    WCHAR name[MAX_PATH] = {};
    // Number 0 asks the call to pick a number itself and to create the file.
    UINT number = GetTempFileNameW(path.c_str(), u"New", 0, name);
    ASSERT_NE(number, 0u);
    std::filesystem::path made(std::u16string{name});
    EXPECT_EQ(made.parent_path(), dir.Path());
    std::string hex(8, '\0');
    // snprintf returns the count of digits, and resize cuts the string to it: 0x1A2B gives 4 and
    // leaves "1A2B", upper case and without padding.
    hex.resize(static_cast<std::size_t>(std::snprintf(hex.data(), hex.size(), "%X", number)));
    EXPECT_EQ(made.filename().string(), "New" + hex + ".TMP");
    ASSERT_TRUE(std::filesystem::is_regular_file(made));
    EXPECT_EQ(std::filesystem::file_size(made), 0u);

    // The next call does not hand out the same name again while the file exists.
    WCHAR second[MAX_PATH] = {};
    ASSERT_NE(GetTempFileNameW(path.c_str(), u"New", 0, second), 0u);
    EXPECT_NE(std::u16string(second), std::u16string(name));
}

TEST(FilesTempFileName, PrefixIsCutToThreeCharactersAndAGivenNumberCreatesNothing) {
    CScratchDir dir;
    std::u16string path = dir.Path().u16string() + u"/";
    WCHAR name[MAX_PATH] = {};
    // A number other than 0 is used as given and returned unchanged, and no file is made, so the
    // name is not reserved.
    EXPECT_EQ(GetTempFileNameW(path.c_str(), u"Prefix", 0x1A2B, name), 0x1A2Bu);
    EXPECT_EQ(std::u16string(name), path + u"Pre1A2B.TMP");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(std::u16string{name})));
}

TEST(FilesTempFileName, ConcurrentCallersNeverShareAName) {
    CScratchDir dir;
    std::u16string path = dir.Path().u16string();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 64;
    // Sized before the threads start, so the outer vector never moves and each thread appends only
    // to its own list without a lock.
    std::vector<std::vector<std::u16string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                WCHAR name[MAX_PATH] = {};
                // A failed call adds no name and so shows up as a total below 512.
                if (GetTempFileNameW(path.c_str(), u"New", 0, name) != 0) names[t].emplace_back(name);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::u16string> distinct;
    for (const auto& list : names) distinct.insert(list.begin(), list.end());
    // 8 threads with 64 calls each must give 512 different names; the set would drop any repeat.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // The directory started empty, so 512 entries show that each name also has its file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), kThreads * kPerThread);
}

TEST(FilesTempFileName, FailsWhereNoFileCanBeMade) {
    CScratchDir dir;
    dir.Write("plain", "");
    struct Case {
        std::u16string path;
        DWORD error;
    };
    // The three cases are a missing directory, a plain file used as a directory, and a path of
    // MAX_PATH characters plus a slash, which cannot fit a name buffer of MAX_PATH.
    for (const Case& c :
         {Case{dir.Wide("missing"), ERROR_FILE_NOT_FOUND}, Case{dir.Wide("plain"), ERROR_PATH_NOT_FOUND},
          Case{u"/" + std::u16string(MAX_PATH, u'd'), ERROR_INVALID_NAME}}) {
        WCHAR name[MAX_PATH] = {};
        SetLastError(0);
        EXPECT_EQ(GetTempFileNameW(c.path.c_str(), u"New", 0, name), 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
}
