/*
 * Checks HashToHex against known digests through its byte, pointer and wide-text forms, and
 * RandomHex for its length and alphabet. The forms must agree on the same bytes, so fixed digests
 * for one of them also hold the others in place. Failure is reported as an empty string, which no
 * successful hash can equal.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/Hashing.h"

TEST(HashToHex, MatchesPublishedDigests) {
    struct Case {
        const char16_t* algorithm;
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {u"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {u"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {u"MD5", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        // RFC 2617's HA1 example.
        {u"MD5", "Mufasa:testrealm@host.com:Circle Of Life", "939e7578ed9e3c518a452acee763bce9"},
        {u"SHA256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {u"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Protocol::HashToHex(c.algorithm, c.input), c.digest) << c.input;
        EXPECT_EQ(Protocol::HashToHex(c.algorithm, c.input.data(), static_cast<ULONG>(c.input.size())), c.digest);
    }
    // A null pointer is allowed with length 0 and gives the digest of empty input, not the empty
    // string that means failure.
    EXPECT_EQ(Protocol::HashToHex(u"MD5", nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashToHex, WideTextIsHashedAsItsUtf16Bytes) {
    const std::string wide = Protocol::HashToHex(u"MD5", std::u16string_view(u"abc"));
    // Each UTF-16 unit is hashed low byte first, so "abc" becomes six bytes. The count 6 keeps the
    // NUL bytes in the string.
    EXPECT_EQ(wide, Protocol::HashToHex(u"MD5", std::string("a\0b\0c\0", 6)));
    EXPECT_EQ(wide, "ce1473cf80c6b3fda8e3dfc006adc315");
    EXPECT_NE(wide, Protocol::HashToHex(u"MD5", std::string_view("abc")));
    // The password hash of the cookie login: password, ":" and salt as wide text.
    EXPECT_EQ(Protocol::HashToHex(u"SHA256", std::u16string_view(u"secret:00112233445566778899aabbccddeeff")),
              "92eb08b960f00380c59c543a6a7a9904fee903aa6963f693c05053a6f9cbb67b");
}

TEST(HashToHex, IsDeterministicLowerCaseHexOfTheDigestLength) {
    const std::string input(1000, '\xA5');
    // Two hex digits per byte: MD5 has 16 bytes and so 32 digits, SHA256 has 32 bytes and so 64.
    for (auto [algorithm, length] : {std::pair{u"MD5", 32u}, std::pair{u"SHA256", 64u}}) {
        const std::string digest = Protocol::HashToHex(algorithm, input);
        EXPECT_EQ(digest.size(), length);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
        EXPECT_EQ(Protocol::HashToHex(algorithm, input), digest);
    }
}

TEST(HashToHex, UnknownAlgorithmGivesEmpty) {
    // Names match exactly, so "md5" fails where "MD5" works.
    for (const char16_t* algorithm : {u"SHA1X", u"md5", u"", u"RNG", u"SHA512"}) {
        EXPECT_EQ(Protocol::HashToHex(algorithm, std::string_view("abc")), "");
    }
}

TEST(RandomHex, GivesFreshLowerCaseHex) {
    const std::string first = Protocol::RandomHex(16);
    const std::string second = Protocol::RandomHex(16);
    // The argument counts random bytes, not characters, so 16 gives 32 digits and 0 gives an empty
    // string.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_EQ(Protocol::RandomHex(1).size(), 2u);
    EXPECT_EQ(Protocol::RandomHex(0), "");
}
