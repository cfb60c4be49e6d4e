/*
 * Checks that secrets and whole Cookie headers are cut down for traces to a short prefix followed
 * by "...".
 */
#include <gtest/gtest.h>

#include <string>

#include "auth/CookieTraceText.h"

TEST(CookieTraceText, SecretsShowAPrefixNeverTheWhole) {
    const std::string sid = "0123456789abcdef0123456789abcdef";
    // The prefix is a quarter of the length, rounded down, and at most 8 characters: a length of
    // 32 shows 8, 8 shows 2, and 3 shows none.
    EXPECT_EQ(Auth::RedactSecret(sid), "01234567...");
    EXPECT_EQ(Auth::RedactSecret("abcdefgh"), "ab...");  // at most a quarter of a short value
    EXPECT_EQ(Auth::RedactSecret("abc"), "...");
    EXPECT_EQ(Auth::RedactSecret(""), "");
    // Two sessions still look different.
    EXPECT_NE(Auth::RedactSecret(sid), Auth::RedactSecret("fedcba9876543210fedcba9876543210"));
}

TEST(CookieTraceText, EveryCookieValueInTheHeaderIsRedacted) {
    struct Case {
        std::string header;
        std::string shown;
    };
    // Semicolons split even inside quotes, so the DIGESTSID row has two pieces there: the first
    // value has 7 characters and shows 1, its quote; the nameless second has 6 and shows "v".
    const Case cases[] = {
        {"SID=0123456789abcdef0123456789abcdef", "SID=01234567..."},
        {"theme=dark; SID=0123456789abcdef0123456789abcdef; other=s3cr3t-token-of-another-app",
         "theme=d...; SID=01234567...; other=s3cr3t..."},
        {"DIGESTSID=\"quoted;value\"; x=1", "DIGESTSID=\"...;v...; x=..."},
        {"bare-value-without-name", "bare-..."},
        {"a=; ;b=x=y", "a=; ;b=..."},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Auth::RedactCookieHeader(c.header), c.shown) << c.header;
}
