/*
 * Pins the joined reply texts in two ways: static assertions compare them while compiling, and the
 * tests look at the C-string side, where a terminator must exist but stay out of the size. The
 * page built from a run-time string is held to the same head as the one built from a literal.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/Reply.h"

using HTTPServer::DemoPage;
using HTTPServer::DemoPageText;
using HTTPServer::ExpiredCookie;
using HTTPServer::kPageHead;

// Joined at compile time: the checks hold before the program ever runs.
static_assert(DemoPage("<p>x</html>").View() ==
              "<html><head><meta charset=\"UTF-8\"><title>Demo for Tessaloom</title></head><p>x</html>");
static_assert(ExpiredCookie("SID").View() == "SID=; expires=Thu, 01 Jan 1970 00:00:00 GMT");

TEST(Reply, JoinedTextsAreTerminatedAndSizedWithoutTheTerminator) {
    constexpr auto cookie = ExpiredCookie("DIGESTSID");
    EXPECT_EQ(cookie.size(), std::string_view(cookie.c_str()).size());
    EXPECT_EQ(std::string(cookie.c_str()), "DIGESTSID=; expires=Thu, 01 Jan 1970 00:00:00 GMT");

    // With an empty body the page is just the head, so c_str()[size()] is the byte right behind
    // the head's last character.
    constexpr auto page = DemoPage("");
    EXPECT_EQ(page.View(), std::string_view(kPageHead));
    EXPECT_EQ(page.c_str()[page.size()], '\0');
}

TEST(Reply, PageTextKnownOnlyAtRunTimeGetsTheSameHead) {
    const std::string body = std::string("<p>This page is protected using ") + "NTLM" + " authentication</html>";
    EXPECT_EQ(DemoPageText(body), std::string(kPageHead) + body);
    EXPECT_EQ(DemoPageText("<p>x</html>"), DemoPage("<p>x</html>").View());
}
