#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "PageFixture.h"
#include "pages/ContentPages.h"
#include "pages/FileDate.h"
#include "platform/SysTime.h"

namespace {

constexpr char kExampleDate[] = "Sun, 6 Nov 1994 08:49:37 GMT";
constexpr time_t kExample = 784111777;  // 1994-11-06 08:49:37 UTC
constexpr char kDigits[] = "0123456789";

class FileRange : public CPageTest {
  protected:
    void SetUp() override {
        CPageTest::SetUp();
        Write("d.txt", kDigits);
        SetTime("d.txt", kExample);
    }
    void SetTime(const std::string& name, time_t seconds) const {
        timespec times[2] = {{seconds, 250'000'000}, {seconds, 250'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_Work / name).c_str(), times, 0), 0);
    }
    void Download(const std::string& range, const std::string& ifRange = "", const std::string& ifModifiedSince = "",
                  const std::u16string& path = u"/d.txt?file") {
        ResetFake();
        CRequest request(path);
        request.IfModifiedSince(ifModifiedSince).Header(HttpHeaderRange, range).Header(HttpHeaderIfRange, ifRange);
        Pages::OnFileDownload(nullptr, request.Get());
    }
    // The whole file as today, with Accept-Ranges.
    void ExpectWhole(const std::string& bytes = kDigits) {
        EXPECT_EQ(Fake().order, (std::vector<std::string>{"head 200", "body"}));
        ASSERT_EQ(Fake().heads.size(), 1u);
        EXPECT_EQ(Fake().heads[0].reason, "OK");
        EXPECT_EQ(Fake().heads[0].headers.count(HttpHeaderContentRange), 0u);
        EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderAcceptRanges), "bytes");
        EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentLength), std::to_string(bytes.size()));
        ASSERT_EQ(Fake().bodies.size(), 1u);
        EXPECT_TRUE(Fake().bodies[0].rangeIsWholeFile);
        EXPECT_EQ(Fake().bodies[0].bytes, bytes);
    }
    void ExpectPart(const std::string& contentRange, ULONGLONG offset, const std::string& bytes) {
        EXPECT_EQ(Fake().order, (std::vector<std::string>{"head 206", "body"}));
        ASSERT_EQ(Fake().heads.size(), 1u);
        const CFakeHead& head = Fake().heads[0];
        EXPECT_EQ(head.reason, "Partial Content");
        EXPECT_EQ(head.flags, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(head.headers, (std::map<int, std::string>{{HttpHeaderContentLength, std::to_string(bytes.size())},
                                                            {HttpHeaderContentType, "application/octet-stream"},
                                                            {HttpHeaderContentRange, contentRange},
                                                            {HttpHeaderLastModified, kExampleDate},
                                                            {HttpHeaderExpires, kExampleDate},
                                                            {HttpHeaderAcceptRanges, "bytes"}}));
        ASSERT_EQ(Fake().bodies.size(), 1u);
        EXPECT_EQ(Fake().bodies[0].flags, 0u);
        EXPECT_EQ(Fake().bodies[0].fileChunks, 1);
        EXPECT_EQ(Fake().bodies[0].rangeOffset, offset);
        EXPECT_EQ(Fake().bodies[0].rangeLength, bytes.size());  // an exact length, never "to the end"
        EXPECT_EQ(Fake().bodies[0].bytes, bytes);
    }
    void ExpectUnsatisfiable(const std::string& contentRange) {
        ASSERT_EQ(Fake().heads.size(), 1u);
        const CFakeHead& head = Fake().heads[0];
        EXPECT_EQ(head.status, 416);
        EXPECT_EQ(head.reason, "Range Not Satisfiable");
        EXPECT_EQ(head.flags, 0u);
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(head.headers.at(HttpHeaderContentRange), contentRange);
        EXPECT_EQ(head.headers.count(HttpHeaderContentType), 0u);
        EXPECT_EQ(head.headers.count(HttpHeaderContentLength), 0u);
        EXPECT_TRUE(Fake().bodies.empty());
    }
};

}  // namespace

TEST_F(FileRange, OneRangeGetsItsPartFromTheHandle) {
    struct Case {
        const char* range;
        const char* contentRange;
        ULONGLONG offset;
        const char* bytes;
    };
    const Case cases[] = {
        {"bytes=2-5", "bytes 2-5/10", 2, "2345"},   {"bytes=7-", "bytes 7-9/10", 7, "789"},
        {"bytes=-3", "bytes 7-9/10", 7, "789"},     {"bytes=0-", "bytes 0-9/10", 0, kDigits},
        {"bytes=9-9", "bytes 9-9/10", 9, "9"},      {"bytes=5-18446744073709551615", "bytes 5-9/10", 5, "56789"},
        {"bytes=-100", "bytes 0-9/10", 0, kDigits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        int descriptors = OpenDescriptors();
        Download(c.range);
        ExpectPart(c.contentRange, c.offset, c.bytes);
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
}

TEST_F(FileRange, PastTheEndGets416WithTheSize) {
    for (const char* range : {"bytes=10-", "bytes=10-20", "bytes=-0", "bytes=18446744073709551616-"}) {
        SCOPED_TRACE(range);
        int descriptors = OpenDescriptors();
        Download(range);
        ExpectUnsatisfiable("bytes */10");
        EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderLastModified), kExampleDate);
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    Write("empty", "");
    Download("bytes=0-", "", "", u"/empty?file");
    ExpectUnsatisfiable("bytes */0");
    Download("bytes=-5", "", "", u"/empty?file");  // the last bytes of nothing: the whole, empty, file
    ExpectWhole("");
}

TEST_F(FileRange, AnythingButOneUsableRangeGetsTheWholeFile) {
    for (const char* range : {"", "bytes=5-3", "bytes=0-1,4-5", "bytes=0-1, 20-", "chars=0-1", "bytes=x-", "bytes=1",
                              "bytes = 1-2", "bytes=0-1;q"}) {
        SCOPED_TRACE(range);
        Download(range);
        ExpectWhole();
    }
}

TEST_F(FileRange, IfRangeHoldsOnlyForTheFilesOwnDate) {
    struct Case {
        const char* ifRange;
        bool part;
    };
    const Case cases[] = {
        {kExampleDate, true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},  // the same instant in any of the three forms
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},  // later: a different file (unlike If-Modified-Since)
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"\"0123-abc\"", false},  // an entity tag: there are none here
        {"W/\"0123-abc\"", false},
        {"not a date", false},
        {"Mon, 31 Feb 2025 00:00:00 GMT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifRange);
        Download("bytes=2-5", c.ifRange);
        if (c.part)
            ExpectPart("bytes 2-5/10", 2, "2345");
        else
            ExpectWhole();
    }
    // If-Range decides whether the range counts, so a failed one never gets 416.
    Download("bytes=20-", "Sun, 06 Nov 1994 08:49:38 GMT");
    ExpectWhole();
    // Without Range it is not looked at.
    Download("", kExampleDate);
    ExpectWhole();
}

TEST_F(FileRange, ADateWithinTheLastSecondValidatesNoRange) {
    // A file written now may be written again within the same second under
    // the same date: an If-Range with that date cannot vouch for the bytes.
    Write("fresh.txt", kDigits);
    std::string date;
    // Written and asked for within one second of the clock (tried until so).
    for (int attempt = 0; attempt < 20; ++attempt) {
        time_t second = ::time(nullptr);
        timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_Work / "fresh.txt").c_str(), times, 0), 0);
        Download("bytes=2-5", "", "", u"/fresh.txt?file");
        ASSERT_EQ(Fake().heads.size(), 1u);
        EXPECT_EQ(Fake().heads[0].status, 206);
        date = Fake().heads[0].headers.at(HttpHeaderLastModified);
        Download("bytes=2-5", date, "", u"/fresh.txt?file");
        if (::time(nullptr) == second) break;
    }
    ExpectWhole();

    auto fileTime = [](const SYSTEMTIME& calendar) {
        FILETIME time{};
        EXPECT_TRUE(SystemTimeToFileTime(&calendar, &time));
        return time;
    };
    const SYSTEMTIME now = {2024, 1, 1, 15, 9, 5, 3, 0};
    EXPECT_TRUE(Pages::DateIsStrong(fileTime({2024, 1, 1, 15, 9, 5, 2, 0}), now));
    EXPECT_TRUE(Pages::DateIsStrong(fileTime({1994, 11, 0, 6, 8, 49, 37, 0}), now));
    EXPECT_FALSE(Pages::DateIsStrong(fileTime({2024, 1, 1, 15, 9, 5, 2, 1}), now));
    EXPECT_FALSE(Pages::DateIsStrong(fileTime(now), now));
    EXPECT_FALSE(Pages::DateIsStrong(fileTime({2024, 1, 1, 15, 9, 5, 4, 0}), now));  // ahead of now
}

TEST_F(FileRange, IfModifiedSinceComesFirst) {
    Download("bytes=2-5", "", kExampleDate);
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].status, 304);
    EXPECT_EQ(Fake().heads[0].headers.size(), 2u);  // the dates only, as without Range
    EXPECT_TRUE(Fake().bodies.empty());
    Download("bytes=20-", "", kExampleDate);
    EXPECT_EQ(Fake().heads[0].status, 304);
    // An older copy: the range then applies.
    Download("bytes=2-5", kExampleDate, "Sun, 06 Nov 1994 08:49:36 GMT");
    ExpectPart("bytes 2-5/10", 2, "2345");
}

TEST_F(FileRange, PartsOfAFileBeyond4GiB) {
    Write("big", "");
    std::filesystem::resize_file(m_Work / "big", ULONGLONG{5} << 30);  // sparse
    Download("bytes=5368709110-", "", "", u"/big?file");
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].status, 206);
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentRange), "bytes 5368709110-5368709119/5368709120");
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentLength), "10");
    ASSERT_EQ(Fake().bodies.size(), 1u);
    EXPECT_EQ(Fake().bodies[0].rangeOffset, 5368709110u);
    EXPECT_EQ(Fake().bodies[0].bytes, std::string(10, '\0'));
    Download("bytes=5368709120-", "", "", u"/big?file");
    ExpectUnsatisfiable("bytes */5368709120");

    // A failed head ends the answer before any part is read.
    ResetFake();
    Fake().headResult = ERROR_CONNECTION_INVALID;
    CRequest request(u"/big?file");
    Pages::OnFileDownload(nullptr, request.Header(HttpHeaderRange, "bytes=1-").Get());
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentLength), "5368709119");
    EXPECT_TRUE(Fake().bodies.empty());
}
