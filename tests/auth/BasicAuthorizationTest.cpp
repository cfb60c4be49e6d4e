/*
 * Runs a parser for Basic credentials over one table of header values and compares its result and
 * both output strings for every row. The rows vary the scheme's case, the spaces around tokens,
 * the Base64 padding and the place where the decoded text is split.
 */
#include <gtest/gtest.h>

#include <string>

#include "auth/BasicAuthorization.h"

TEST(ParseBasicAuthorization, Table) {
    struct Case {
        std::string header;
        bool parsed;
        std::string userName;
        std::string password;
    };
    // The decoded text ends at its first NUL and splits at its first colon: user:p:a:ss gives the
    // password p:a:ss, user:pass\0extra loses its tail, and \0user:pass has no colon left, so it
    // is rejected.
    const Case cases[] = {
        {"Basic dXNlcjpwYXNz", true, "user", "pass"},  // user:pass
        {"basic dXNlcjpwYXNz", true, "user", "pass"},
        {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
        {"bAsIc dXNlcjpwYXNz", true, "user", "pass"},
        {"Basic   dXNlcjpwYXNz", true, "user", "pass"},                  // several spaces
        {"Basic dXNlcjpwYXNz trailing tokens", true, "user", "pass"},    // later tokens ignored
        {"Basic dXNlcjpwOmE6c3M=", true, "user", "p:a:ss"},              // user:p:a:ss
        {"Basic dXNlcjpwOmE6c3M", true, "user", "p:a:ss"},               // the same without padding
        {"Basic dXNl.cjp!wOmE6c3M==", true, "user", "p:a:ss"},           // foreign characters skipped
        {"Basic OnBhc3M=", true, "", "pass"},                            // :pass
        {"Basic dXNlcjo=", true, "user", ""},                            // user:
        {"Basic Og==", true, "", ""},                                    // ":"
        {"Basic dXNlcjpwYXNzAGV4dHJh", true, "user", "pass"},            // user:pass\0extra
        {"Basic w7xzZXI6cMOkc3M=", true, "\xc3\xbcser", "p\xc3\xa4ss"},  // UTF-8 kept as bytes
        {"", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic ", false, "", ""},
        {"Basic dXNlcnBhc3M=", false, "", ""},      // userpass: no colon
        {"Basic AHVzZXI6cGFzcw==", false, "", ""},  // \0user:pass: the colon is past the NUL
        {"NTLM dXNlcjpwYXNz", false, "", ""},
        {"Basicx dXNlcjpwYXNz", false, "", ""},
        {"Bearer dXNlcjpwYXNz", false, "", ""},
        {"Digest username=\"user\"", false, "", ""},
        {" Basic dXNlcjpwYXNz", true, "user", "pass"},  // leading delimiters are skipped
    };
    for (const Case& c : cases) {
        // Fresh strings for each row: a rejected header must leave both empty, and a value carried
        // over from the row before cannot hide a missing assignment.
        std::string userName;
        std::string password;
        EXPECT_EQ(Auth::ParseBasicAuthorization(c.header, userName, password), c.parsed) << c.header;
        EXPECT_EQ(userName, c.userName) << c.header;
        EXPECT_EQ(password, c.password) << c.header;
    }
}
