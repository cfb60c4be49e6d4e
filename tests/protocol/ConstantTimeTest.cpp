/*
 * Compares the result of ConstantTimeEquals with plain string equality, including empty, longer
 * and shorter inputs; timing is not measured.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/ConstantTime.h"

TEST(ConstantTimeEquals, IsPlainEquality) {
    struct Case {
        std::string supplied;
        std::string expected;
        bool equal;
    };
    // The explicit length 3 keeps the bytes after the NUL. Without it both strings would be just
    // "a" and the unequal pair would compare equal.
    const Case cases[] = {
        {"secret", "secret", true},
        {"", "", true},
        {"secreT", "secret", false},
        {"secret", "secret1", false},
        {"secret1", "secret", false},
        {"", "secret", false},
        {"secret", "", false},
        {"secretsecret", "secret", false},  // a repeat of the secret is not it
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Protocol::ConstantTimeEquals(c.supplied, c.expected), c.equal) << c.supplied << " / " << c.expected;
    }
}
