/*
 * Runs the directory listing handler against a fake HTTP layer and compares the HTML it produces.
 * Tests put files into the fixture's work directory, then ask List for the page; it clears what
 * the fake recorded, calls the handler, checks status and headers, and returns the body. Expected
 * dates and times come from the system's own formatting functions, so they follow its locale. The
 * failure test calls the handler directly, since List expects a 200.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "PageFixture.h"
#include "pages/ContentPages.h"
#include "platform/SysTime.h"

namespace {

// Head and tail joined are the complete page for a directory with nothing to list, so tests can
// compare whole pages.
constexpr char kHead[] =
    "<html><head><meta charset=\"UTF-8\"><title>Demo directory listing for Tessaloom</title></head><body><table>";
constexpr char kTail[] = "</table></body></html>";

class DirListing : public CPageTest {
  protected:
    // The page for a request path, after checking the answer's frame.
    std::string List(const std::u16string& path) {
        // A test may list several times; without the reset, heads of earlier requests would add to
        // the count.
        ResetFake();
        CRequest request(path);
        Pages::OnDirListing(nullptr, request.Get());
        EXPECT_EQ(Fake().heads.size(), 1u);
        // EXPECT_EQ carries on after a failure, and ASSERT_EQ cannot be used in a function that
        // returns a value, so this return keeps heads[0] from being read when it does not exist.
        if (Fake().heads.size() != 1) return {};
        const CFakeHead& head = Fake().heads[0];
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.flags, 0u);
        EXPECT_EQ(head.headers.at(HttpHeaderContentType), "text/html");
        // The page must travel with the head, with no separate body sends.
        EXPECT_TRUE(Fake().bodies.empty());
        return head.body;
    }

    // Sets access and modification time alike. The quarter second matches the 250 milliseconds in
    // the expected texts.
    void SetTime(const std::string& name, time_t seconds) const {
        timespec times[2] = {{seconds, 250'000'000}, {seconds, 250'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_Work / name).c_str(), times, 0), 0);
    }
};

// The texts the system locale gives the 1994-11-06 08:49:37 UTC example.
std::string ExampleDate() {
    // The fields are year, month, day of the week (0 is Sunday), day, hour, minute, second and
    // milliseconds.
    SYSTEMTIME time{1994, 11, 0, 6, 8, 49, 37, 250};
    char text[128] = {};
    GetDateFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &time, nullptr, text, 128);
    return text;
}
std::string ExampleTime() {
    SYSTEMTIME time{1994, 11, 0, 6, 8, 49, 37, 250};
    char text[128] = {};
    GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &time, nullptr, text, 128);
    return text;
}
constexpr time_t kExample = 784111777;  // 1994-11-06 08:49:37 UTC

}  // namespace

TEST_F(DirListing, OneRowPerFileWithItsLinkSizeAndUtcDate) {
    Write("a.txt", "x");
    SetTime("a.txt", kExample);
    ::setenv("TZ", "EST5EDT", 1);  // must not move the times shown
    ::tzset();
    // A page showing local time would say 03:49:37, five hours behind the expected 08:49:37.
    std::string page = List(u"/?dir_listing");
    ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(page, std::string(kHead) + "<tr>\r\n<td><a href=\"/a.txt?file\">a.txt</a></td><td>1KB</td><td>" +
                        ExampleDate() + "</td><td>" + ExampleTime() + "</td>\r\n</tr>" + kTail);
}

// Covers both sides of a kilobyte boundary: 1024 bytes show 1KB, 1025 show 2KB, and only an empty
// file shows 0KB. The 5 GiB file, 5368709120 / 1024 = 5242880, has a size that does not fit in 32
// bits.
TEST_F(DirListing, SizesAreRoundedUpToWholeKilobytes) {
    struct Case {
        const char* name;
        ULONGLONG size;
        const char* shown;
    };
    const Case cases[] = {{"zero", 0, "0KB"},
                          {"one", 1, "1KB"},
                          {"kilo", 1024, "1KB"},
                          {"kiloplus", 1025, "2KB"},
                          {"big", ULONGLONG{5} << 30, "5242880KB"}};
    for (const Case& c : cases) {
        Write(c.name, "");
        std::filesystem::resize_file(m_Work / c.name, c.size);  // sparse
    }
    std::string page = List(u"/?dir_listing");
    for (const Case& c : cases) {
        // The closing tag right after the name keeps "kilo" from matching the row of "kiloplus".
        std::string row = std::string("?file\">") + c.name + "</a></td><td>" + c.shown + "</td>";
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
}

// Comparing the whole page means a row for any entry at all, be it a directory, the FIFO, "." or
// "..", fails the test.
TEST_F(DirListing, SubdirectoriesAndUndownloadableEntriesHaveNoRow) {
    std::filesystem::create_directories(m_Work / "sub" / "deeper");
    std::filesystem::create_directory(m_Work / "other");
    ASSERT_EQ(::mkfifo((m_Work / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(List(u"/?dir_listing"), std::string(kHead) + kTail);
}

// With or without a trailing slash, the request path and the name are joined by exactly one slash,
// and a space in the path is percent-encoded in the link.
TEST_F(DirListing, LinksFollowTheRequestPath) {
    Write("a.txt", "x");
    struct Case {
        std::u16string path;
        const char* link;
    };
    for (const Case& c :
         {Case{u"/demo/?dir_listing", "/demo/a.txt?file"}, Case{u"/demo?dir_listing", "/demo/a.txt?file"},
          Case{u"/?dir_listing", "/a.txt?file"}, Case{u"/my dir/?dir_listing", "/my%20dir/a.txt?file"}}) {
        EXPECT_NE(List(c.path).find(std::string("<a href=\"") + c.link + "\">a.txt</a>"), std::string::npos) << c.link;
    }
}

// Each name appears in two contexts with different escaping: percent-encoding in the link, HTML
// entities in the visible text. An apostrophe is %27 in one and &#39; in the other. An unencoded
// "?" or "#" would end the link's path early. UTF-8 names are encoded byte by byte in the link and
// shown unchanged.
TEST_F(DirListing, NamesCanNeitherBreakTheirLinkNorAddMarkup) {
    // No file name holds a "/", so "<b>x</b>.txt" itself cannot exist here;
    // these carry the same threat.
    struct Case {
        const char* name;
        const char* link;
        const char* shown;
    };
    const Case cases[] = {
        {"my file.txt", "/my%20file.txt?file", "my file.txt"},
        {"<b>x<b>.txt", "/%3Cb%3Ex%3Cb%3E.txt?file", "&lt;b&gt;x&lt;b&gt;.txt"},
        {"<img src=x onerror=alert(1)>", "/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E?file",
         "&lt;img src=x onerror=alert(1)&gt;"},
        {"q\"uote' &.txt", "/q%22uote%27%20%26.txt?file", "q&quot;uote&#39; &amp;.txt"},
        {"what?#100%.txt", "/what%3F%23100%25.txt?file", "what?#100%.txt"},
        {"back\\slash", "/back%5Cslash?file", "back\\slash"},
        {"\xC3\xA9t\xC3\xA9 \xE6\x96\x87.txt", "/%C3%A9t%C3%A9%20%E6%96%87.txt?file",
         "\xC3\xA9t\xC3\xA9 \xE6\x96\x87.txt"},
    };
    for (const Case& c : cases) Write(c.name, "x");
    std::string page = List(u"/?dir_listing");
    for (const Case& c : cases) {
        std::string row = std::string("<a href=\"") + c.link + "\">" + c.shown + "</a>";
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
    // Looks for raw markup anywhere on the page, not just in the expected rows; the page's own
    // <body> tag does not contain "<b>".
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
}

TEST_F(DirListing, AnUnreadableWorkingDirectoryAnswers500) {
    // Removing the directory while it is the current one leaves the process in a place that no
    // longer exists, so there is nothing to list.
    std::filesystem::create_directory(m_Work / "gone");
    std::filesystem::current_path(m_Work / "gone");
    std::filesystem::remove(m_Work / "gone");
    CRequest request(u"/?dir_listing");
    Pages::OnDirListing(nullptr, request.Get());
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].status, 500);
    EXPECT_TRUE(Fake().heads[0].body.empty());
}
