#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "PageFixture.h"
#include "pages/ContentPages.h"
#include "pages/FileDate.h"
#include "pages/FileName.h"
#include "platform/SysTime.h"

namespace {

// Compared as text with what the page writes, so the one-digit day matters: "06 Nov" would not
// match.
constexpr char kExampleDate[] = "Sun, 6 Nov 1994 08:49:37 GMT";
constexpr time_t kExample = 784111777;  // 1994-11-06 08:49:37 UTC

class FileDownload : public CPageTest {
  protected:
    // The default quarter of a second gives the file a fraction that the served date has to drop.
    void SetTime(const std::string& name, time_t seconds, long nanoseconds = 250'000'000) const {
        timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_Work / name).c_str(), times, 0), 0);
    }
    // Resets the fake first, so a result scripted before this call is lost; a test that needs one
    // calls the page itself.
    void Download(const std::u16string& path, const std::string& ifModifiedSince = "") {
        ResetFake();
        CRequest request(path);
        Pages::OnFileDownload(nullptr, request.IfModifiedSince(ifModifiedSince).Get());
    }
    // An answer without headers or body, complete in one send: flags of 0 mean no more data
    // follows.
    void ExpectStatusOnly(USHORT status, const char* reason) {
        ASSERT_EQ(Fake().heads.size(), 1u);
        EXPECT_EQ(Fake().heads[0].status, status);
        EXPECT_EQ(Fake().heads[0].reason, reason);
        EXPECT_EQ(Fake().heads[0].flags, 0u);
        EXPECT_TRUE(Fake().heads[0].headers.empty());
        EXPECT_TRUE(Fake().heads[0].body.empty());
        EXPECT_TRUE(Fake().bodies.empty());
    }
};

}  // namespace

TEST_F(FileDownload, SendsTheFileFromItsHandleDatedToTheSecond) {
    Write("a.txt", "hello");
    SetTime("a.txt", kExample);
    int descriptors = OpenDescriptors();
    Download(u"/a.txt?file");
    EXPECT_EQ(Fake().order, (std::vector<std::string>{"head 200", "body"}));
    ASSERT_EQ(Fake().heads.size(), 1u);
    const CFakeHead& head = Fake().heads[0];
    EXPECT_EQ(head.reason, "OK");
    EXPECT_EQ(head.flags, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    EXPECT_EQ(head.headers, (std::map<int, std::string>{{HttpHeaderContentLength, "5"},
                                                        {HttpHeaderContentType, "application/octet-stream"},
                                                        {HttpHeaderLastModified, kExampleDate},
                                                        {HttpHeaderExpires, kExampleDate},
                                                        {HttpHeaderAcceptRanges, "bytes"}}));
    EXPECT_TRUE(head.body.empty());
    ASSERT_EQ(Fake().bodies.size(), 1u);
    EXPECT_EQ(Fake().bodies[0].flags, 0u);
    EXPECT_EQ(Fake().bodies[0].fileChunks, 1);
    EXPECT_TRUE(Fake().bodies[0].rangeIsWholeFile);
    EXPECT_EQ(Fake().bodies[0].bytes, "hello");
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The file's time is 08:49:37.25, yet a request dated 08:49:37 must get 304. That works only if
// the fraction is cut before comparing, since the client can send back no more than the whole
// seconds it was given.
TEST_F(FileDownload, IfModifiedSinceNotEarlierThanTheFileAnswers304) {
    Write("a.txt", "hello");
    SetTime("a.txt", kExample);
    struct Case {
        const char* since;
        USHORT status;
    };
    // Three spellings of the same second, two later dates, then one a second too early. The last
    // three are no valid dates (text, 31 February, hour 25) and must act as if no date had been
    // sent.
    const Case cases[] = {
        {kExampleDate, 304},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 304},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 304},
        {"Sun Nov  6 08:49:37 1994", 304},
        {"Sun, 06 Nov 1994 08:49:38 GMT", 304},
        {"Mon, 15 Jan 2024 09:05:03 GMT", 304},
        {"Sun, 06 Nov 1994 08:49:36 GMT", 200},
        {"yesterday", 200},
        {"Mon, 31 Feb 2025 00:00:00 GMT", 200},
        {"Sun, 06 Nov 1994 25:00:00 GMT", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        Download(u"/a.txt?file", c.since);
        ASSERT_EQ(Fake().heads.size(), 1u);
        const CFakeHead& head = Fake().heads[0];
        EXPECT_EQ(head.status, c.status);
        // A 304 carries both dates too; at() throws if one is absent, which fails the test.
        EXPECT_EQ(head.headers.at(HttpHeaderLastModified), kExampleDate);
        EXPECT_EQ(head.headers.at(HttpHeaderExpires), kExampleDate);
        if (c.status == 304) {
            EXPECT_EQ(head.reason, "Not Modified");
            EXPECT_EQ(head.flags, 0u);
            EXPECT_EQ(head.headers.size(), 2u);  // no Content-Type, no Content-Length
            EXPECT_TRUE(Fake().bodies.empty());
        } else {
            ASSERT_EQ(Fake().bodies.size(), 1u);
            EXPECT_EQ(Fake().bodies[0].bytes, "hello");
        }
    }
}

TEST_F(FileDownload, AFileFromTheFutureIsDatedNow) {
    Write("future", "x");
    // A year ahead, so the file's own date cannot fall between the two clock readings below.
    SetTime("future", ::time(nullptr) + std::time_t{86400} * 365);
    SYSTEMTIME before{};
    GetSystemTime(&before);
    Download(u"/future?file");
    SYSTEMTIME after{};
    GetSystemTime(&after);
    ASSERT_EQ(Fake().heads.size(), 1u);
    std::string date = Fake().heads[0].headers.at(HttpHeaderLastModified);
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderExpires), date);
    // Written to the second: the date lies between the two clock readings.
    std::tm parsed{};
    ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
    // timegm reads the fields as UTC, so the machine's time zone does not shift the result.
    time_t stamped = ::timegm(&parsed);
    // SYSTEMTIME has the full year and months from 1, tm has years since 1900 and months from 0:
    // January 2024 becomes 124 and 0. Milliseconds are dropped here as in the header, so a date
    // written in the same second as a reading compares equal.
    auto seconds = [](const SYSTEMTIME& t) {
        std::tm parts{};
        parts.tm_year = t.wYear - 1900;
        parts.tm_mon = t.wMonth - 1;
        parts.tm_mday = t.wDay;
        parts.tm_hour = t.wHour;
        parts.tm_min = t.wMinute;
        parts.tm_sec = t.wSecond;
        return ::timegm(&parts);
    };
    EXPECT_GE(stamped, seconds(before));
    EXPECT_LE(stamped, seconds(after));
}

TEST_F(FileDownload, SizesInFull) {
    Write("empty", "");
    Write("big", "");
    // 5 << 30 is 5368709120, which does not fit in 32 bits; a size cut to 32 bits would show up as
    // 1073741824.
    std::filesystem::resize_file(m_Work / "big", ULONGLONG{5} << 30);  // sparse
    Download(u"/empty?file");
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentLength), "0");
    ASSERT_EQ(Fake().bodies.size(), 1u);
    EXPECT_EQ(Fake().bodies[0].bytes, "");

    // The fake must not read 5 GiB: the head tells the size, and the body
    // send is refused before its bytes would be read.
    ResetFake();
    // Set after the reset and without Download, which would reset it again.
    Fake().headResult = ERROR_CONNECTION_INVALID;
    CRequest request(u"/big?file");
    Pages::OnFileDownload(nullptr, request.Get());
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentLength), "5368709120");
    EXPECT_TRUE(Fake().bodies.empty());  // a failed head ends the answer
}

// Several bad paths would reach the existing a.txt if handled loosely: the one without a leading
// slash, and the one with a null inside if it were cut there. The FIFO has no writer, so a plain
// blocking open for reading would hang the test.
TEST_F(FileDownload, OnlyPlainNamesOfRegularFilesAreServed) {
    Write("a.txt", "x");
    Write("my file.txt", "spaced");
    std::filesystem::create_directory(m_Work / "sub");
    ASSERT_EQ(::mkfifo((m_Work / "fifo").c_str(), 0600), 0);  // must not block the worker either
    // The last path is given its length of 13, because a string built from the bare literal would
    // end at the embedded null.
    for (const std::u16string& path :
         {std::u16string(u"/?file"), std::u16string(u"/.?file"), std::u16string(u"/..?file"),
          std::u16string(u"/sub/..?file"), std::u16string(u"/a\\a.txt?file"), std::u16string(u"/c:a.txt?file"),
          std::u16string(u"/missing?file"), std::u16string(u"/sub?file"), std::u16string(u"/fifo?file"),
          std::u16string(u"a.txt?file"), std::u16string(u"/a.txt\0x?file", 13)}) {
        SCOPED_TRACE(std::filesystem::path(path).string());
        int descriptors = OpenDescriptors();
        Download(path);
        ExpectStatusOnly(404, "Not found");
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    // A path without a query gets 500, not 404, although the file exists.
    Download(u"/a.txt");
    ExpectStatusOnly(500, "Internal Server Error");

    // The platform decodes "my%20file.txt" before the page sees it.
    Download(u"/demo/my file.txt?file");
    // There is no "demo" directory: the last path segment alone picks the file, from the working
    // directory.
    ASSERT_EQ(Fake().bodies.size(), 1u);
    EXPECT_EQ(Fake().bodies[0].bytes, "spaced");
}

TEST_F(FileDownload, SendFileLeavesContentTypeOutWhenNoneIsGiven) {
    Write("a.txt", "x");
    CRequest request(u"/a.txt?file");
    Pages::SendFile(nullptr, request.Get(), u"a.txt", "");
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].headers.count(HttpHeaderContentType), 0u);
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentLength), "1");
}

TEST(FileDate, CutToSecondsAndNeverLaterThanNow) {
    auto fileTime = [](const SYSTEMTIME& calendar) {
        FILETIME time{};
        EXPECT_TRUE(SystemTimeToFileTime(&calendar, &time));
        return time;
    };
    // Monday 15 January 2024, 09:05:03.750; the third field is the day of the week, with Sunday as
    // 0.
    const SYSTEMTIME now = {2024, 1, 1, 15, 9, 5, 3, 750};
    FILETIME date{};
    SYSTEMTIME calendar{};

    // Both outputs must agree: 37.250 seconds becomes 37.000 in the calendar fields and in the
    // FILETIME.
    ASSERT_TRUE(Pages::DateOfFile(fileTime({1994, 11, 0, 6, 8, 49, 37, 250}), now, date, calendar));
    EXPECT_EQ(calendar.wSecond, 37);
    EXPECT_EQ(calendar.wMilliseconds, 0);
    EXPECT_EQ(calendar.wDayOfWeek, 0);
    FILETIME expected = fileTime({1994, 11, 0, 6, 8, 49, 37, 0});
    EXPECT_EQ(CompareFileTime(&date, &expected), 0);

    // Later than now, even by less than a second after the cut: now, milliseconds kept.
    for (const SYSTEMTIME& later : {SYSTEMTIME{2024, 1, 1, 15, 9, 5, 4, 0}, SYSTEMTIME{2030, 6, 0, 1, 0, 0, 0, 0}}) {
        // The first time is 250 ms after now and already on a whole second, so cutting does not
        // bring it back; the second is years ahead.
        ASSERT_TRUE(Pages::DateOfFile(fileTime(later), now, date, calendar));
        EXPECT_EQ(calendar.wSecond, 3);
        EXPECT_EQ(calendar.wMilliseconds, 750);
        FILETIME nowTime = fileTime(now);
        EXPECT_EQ(CompareFileTime(&date, &nowTime), 0);
    }
    // Within the current second the cut time is not later than now.
    ASSERT_TRUE(Pages::DateOfFile(fileTime({2024, 1, 1, 15, 9, 5, 3, 900}), now, date, calendar));
    // 03.900 is later than 03.750, but its cut value 03.000 is not. So the cut comes before the
    // comparison, and the result is 03.000 rather than now.
    EXPECT_EQ(calendar.wMilliseconds, 0);

    // The largest FILETIME value lies beyond what can be turned into calendar fields, so the call
    // must report failure.
    FILETIME beyond{0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_FALSE(Pages::DateOfFile(beyond, now, date, calendar));
}

TEST(FileName, PlainNamesOnly) {
    struct Case {
        std::u16string path;
        Pages::EFileNameResult result;
        std::u16string name;
    };
    using R = Pages::EFileNameResult;
    // Dots are refused only as the whole names "." and "..": ".hidden" and "..." pass. A missing
    // query is told apart from a bad name.
    const Case cases[] = {
        {u"/a.txt?file", R::Named, u"a.txt"},
        {u"/demo/sub/a.txt?file", R::Named, u"a.txt"},
        {u"/what?.txt?file", R::Named, u"what?.txt"},  // cut at the last "?"
        {u"/.hidden?file", R::Named, u".hidden"},
        {u"/...?file", R::Named, u"..."},
        {u"/a.txt", R::NoQuery, u""},
        {u"a.txt?file", R::NotPlain, u""},
        {u"/?file", R::NotPlain, u""},
        {u"/.?file", R::NotPlain, u""},
        {u"/..?file", R::NotPlain, u""},
        {u"/a:b?file", R::NotPlain, u""},
        {u"/a\\b?file", R::NotPlain, u""},
        {std::u16string(u"/a\0b?file", 9), R::NotPlain, u""},
    };
    for (const Case& c : cases) {
        std::u16string name;
        EXPECT_EQ(Pages::FileNameFromPath(c.path, name), c.result) << std::filesystem::path(c.path).string();
        // The name starts out empty for each case, so a refused path must leave it empty.
        EXPECT_EQ(name, c.name);
    }
}
