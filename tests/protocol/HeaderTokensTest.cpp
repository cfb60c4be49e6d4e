/*
 * Tests the splitting of header values into tokens, the removal of quotes from a value and the
 * cookie lookup. A walk over a value keeps its state in the caller's position: it starts at 0,
 * each call moves it on, and -1 marks the end, after which another call throws. TokenizeQuoted and
 * CQuotedTokenizer must agree on both token and position at each step. The tables also fix how
 * malformed input is treated, such as unbalanced quotes, stray delimiters and cookies without "=".
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/HeaderTokens.h"

namespace {

// Every token up to the first empty one, and the position that ended the walk.
std::vector<std::string> AllTokens(const std::string& value, char delimiter, int* finalPosition = nullptr) {
    std::vector<std::string> tokens;
    int position = 0;
    // The position is passed by reference and carries the walk from one call to the next, so the
    // call in the loop header and the one in its step must share it.
    for (std::string token = Protocol::TokenizeQuoted(value, delimiter, position); !token.empty();
         token = Protocol::TokenizeQuoted(value, delimiter, position)) {
        tokens.push_back(token);
    }
    if (finalPosition != nullptr) *finalPosition = position;
    return tokens;
}

using Tokens = std::vector<std::string>;

}  // namespace

TEST(TokenizeQuoted, SplitsAtTheDelimiterSkippingRunsOfIt) {
    struct Case {
        std::string value;
        char delimiter;
        Tokens expected;
    };
    // Only the delimiter itself is skipped: in "a=1; ;b=2" the blank between the semicolons is a
    // token of its own. Quotes stay in the token, since removing them is left to UnquoteValue.
    const Case cases[] = {
        {"NTLM abc", ' ', {"NTLM", "abc"}},
        {"NTLM    abc", ' ', {"NTLM", "abc"}},
        {"  NTLM abc  ", ' ', {"NTLM", "abc"}},
        {"a=1;;b=2", ';', {"a=1", "b=2"}},
        {"a=1; ;b=2", ';', {"a=1", " ", "b=2"}},
        {"", ' ', {}},
        {"   ", ' ', {}},
        // Quoted stretches keep their delimiters.
        {"a=\"x;y\"; b=2", ';', {"a=\"x;y\"", " b=2"}},
        {"Digest realm=\"a b\", nonce=\"c\"", ' ', {"Digest", "realm=\"a b\",", "nonce=\"c\""}},
        {"x=\"a\\\" b\" c", ' ', {"x=\"a\\\" b\"", "c"}},  // an escaped quote does not close
        // An unbalanced quote makes the rest one token.
        {"a=\"x;y; b=2", ';', {"a=\"x;y; b=2"}},
        // A quote among the last two characters opens nothing.
        {"a;\";", ';', {"a", "\""}},
        {"a \" ", ' ', {"a", "\""}},
        {"a \" b", ' ', {"a", "\" b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AllTokens(c.value, c.delimiter), c.expected) << "value: " << c.value;
    }
}

TEST(TokenizeQuoted, PositionMovesPastEachTokenAndEndsAtMinusOne) {
    const std::string value = "NTLM  abc";
    int position = 0;
    EXPECT_EQ(Protocol::TokenizeQuoted(value, ' ', position), "NTLM");
    // The token ends at the blank at index 4 and the position goes one past it, to 5. The next
    // call skips the second blank, reads "abc" from 6 to 8 and stops at 10, for a length of 9.
    EXPECT_EQ(position, 5);
    EXPECT_EQ(Protocol::TokenizeQuoted(value, ' ', position), "abc");
    EXPECT_EQ(position, 10);  // ran to the end: length plus one
    EXPECT_EQ(Protocol::TokenizeQuoted(value, ' ', position), "");
    EXPECT_EQ(position, -1);

    // Only delimiters left: the token is empty and the walk goes on to the end.
    const std::string trailing = "abc  ";
    // The blanks at 3 and 4 cost one call each, giving 4 and then 5, and only the call at 5 gives
    // -1. An empty token alone therefore does not mean that the walk has ended; the position has
    // to be checked.
    position = 3;
    EXPECT_EQ(Protocol::TokenizeQuoted(trailing, ' ', position), "");
    EXPECT_EQ(position, 4);
    EXPECT_EQ(Protocol::TokenizeQuoted(trailing, ' ', position), "");
    EXPECT_EQ(position, 5);
    EXPECT_EQ(Protocol::TokenizeQuoted(trailing, ' ', position), "");
    EXPECT_EQ(position, -1);
}

TEST(TokenizeQuoted, StretchesAreFoundFromTheStartOfTheValue) {
    // Starting inside a stretch: whether a delimiter is quoted depends on the
    // whole value, not on where this call begins.
    const std::string value = "a=\"x y\" z";
    // Index 3 is the "x", just after the opening quote. The blank at 4 still counts as quoted, so
    // the first token runs on to the closing quote.
    int position = 3;
    EXPECT_EQ(Protocol::TokenizeQuoted(value, ' ', position), "x y\"");
    EXPECT_EQ(Protocol::TokenizeQuoted(value, ' ', position), "z");
}

TEST(TokenizeQuoted, NegativePositionIsAnInvalidArgument) {
    // -1 is also what a finished walk leaves behind, so a loop that calls once more without
    // checking gets the exception.
    int position = -1;
    EXPECT_THROW(Protocol::TokenizeQuoted("abc", ' ', position), std::invalid_argument);
    position = -5;
    EXPECT_THROW(Protocol::CQuotedTokenizer(std::string("abc")).Next(' ', position), std::invalid_argument);
}

TEST(CQuotedTokenizer, GivesTheSameTokensAsTokenizeQuoted) {
    for (const std::string value : {"a=\"x;y\"; b=2;;c", "x=\"a\\\";b\";c=\"", "Digest a=\"1,2\", b=3"}) {
        for (char delimiter : {';', ' ', ','}) {
            Protocol::CQuotedTokenizer tokenizer(value);
            int mine = 0;
            int theirs = 0;
            // The check comes after the call, so the final step, where the position becomes -1, is
            // compared as well.
            do {
                EXPECT_EQ(tokenizer.Next(delimiter, mine), Protocol::TokenizeQuoted(value, delimiter, theirs)) << value;
                EXPECT_EQ(mine, theirs);
            } while (mine >= 0);
        }
    }
}

TEST(UnquoteValue, RemovesOuterQuotesAndEscapes) {
    struct Case {
        std::string value;
        std::string expected;
    };
    // A quote is removed at either end even without its partner. The outer quotes go first and the
    // escapes after them, so a quoted a\" becomes a". A backslash with nothing after it stays.
    const Case cases[] = {
        {"\"abc\"", "abc"}, {"\"abc", "abc"}, {"abc\"", "abc"},     {"\"", ""},
        {"\"\"", ""},       {"", ""},         {"abc", "abc"},       {"a\\b", "ab"},
        {"a\\\\b", "a\\b"}, {"ab\\", "ab\\"}, {"\"a\\\"\"", "a\""}, {"\"a\\\\\"", "a\\"},
        {"\\\\\\", "\\\\"},  // the escaped backslash is not examined again; the last one stays
        {"a\"b", "a\"b"},
    };
    for (const Case& c : cases) {
        // UnquoteValue changes its argument in place, so it works on a copy of the const case.
        std::string value = c.value;
        Protocol::UnquoteValue(value);
        EXPECT_EQ(value, c.expected) << "value: " << c.value;
    }
}

TEST(FindCookie, Table) {
    struct Case {
        std::string header;
        std::string name;
        bool found;
        std::string value;
    };
    // Blanks around the name and at the end of the piece are dropped, but one straight after "="
    // belongs to the value. A bare "SSPISID" ends the search as not found even if a proper one
    // follows, while a bare piece with another name is passed over. Text inside quotes is never
    // taken for a cookie.
    const Case cases[] = {
        {"a=1; SSPISID=abc", "SSPISID", true, "abc"},
        {"SSPISID=abc", "SSPISID", true, "abc"},
        {"SSPISID=\"abc\"", "SSPISID", true, "abc"},
        {"  SSPISID=abc  ;b=2", "SSPISID", true, "abc"},
        {"SSPISID = abc", "SSPISID", true, " abc"},
        {"SSPISID= abc", "SSPISID", true, " abc"},
        {"SSPISID=a=b", "SSPISID", true, "a=b"},
        {"SSPISID=", "SSPISID", true, ""},
        {"sspisid=abc", "SSPISID", false, ""},
        // Names match whole, for each of the three cookies the pages read.
        {"SSPISIDX=1", "SSPISID", false, ""},
        {"DIGESTSIDX=1", "DIGESTSID", false, ""},
        {"SIDX=1", "SID", false, ""},
        {"SID2=1; theme=dark", "SID", false, ""},
        {"XSID=1", "SID", false, ""},
        {"SSPISI=1", "SSPISID", false, ""},
        {"SSPISID", "SSPISID", false, ""},
        {"SSPISIDX; SSPISID=abc", "SSPISID", true, "abc"},
        {"DIGESTSIDX=1; DIGESTSID=abc", "DIGESTSID", true, "abc"},
        {"SIDX=1;SID=abc", "SID", true, "abc"},
        {"SSPISID; SSPISID=abc", "SSPISID", false, ""},
        {"SSPISIDX=1; SSPISID=abc", "SSPISID", true, "abc"},
        {"x=1;;SSPISID=abc", "SSPISID", true, "abc"},
        {"x=1; ;SSPISID=abc", "SSPISID", true, "abc"},
        {"a=\"x;y\"; SSPISID=abc", "SSPISID", true, "abc"},
        {"a=\"x;SSPISID=y\"; SSPISID=abc", "SSPISID", true, "abc"},
        {"a=\"x\\\";y\"; SSPISID=abc", "SSPISID", true, "abc"},
        {"", "SSPISID", false, ""},
        {"a=1; b=2", "SSPISID", false, ""},
        {"DIGESTSID=1; SID=2", "SID", true, "2"},
        {"SID=\"a\\\"b\"", "SID", true, "a\"b"},
        {"\tSID=2\r\n", "SID", true, "2"},
    };
    for (const Case& c : cases) {
        // A fresh empty string for each case: a miss must leave it empty, and a value from the
        // case before cannot hide an error.
        std::string value;
        EXPECT_EQ(Protocol::FindCookie(c.header, c.name, value), c.found) << "header: " << c.header;
        EXPECT_EQ(value, c.value) << "header: " << c.header;
    }
}
