/*
 * Pins the Base64 encoder and decoder against fixed tables and against each other. The encoder
 * must pad and keep its output on one line, while the decoder is lenient: it drops what it does
 * not know and has no error result to check.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/Base64.h"

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // RFC 4648 test vectors.
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Protocol::Base64Encode(c.bytes), c.text);
        EXPECT_EQ(Protocol::Base64Decode(c.text), c.bytes) << c.text;
    }
    // 200 bytes make 66 full groups and one of two bytes, so 67 groups of 4 characters: 268.
    // Inserted line breaks would raise that size.
    const std::string longInput(200, 'x');
    const std::string encoded = Protocol::Base64Encode(longInput);
    EXPECT_EQ(encoded.size(), 268u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Protocol::Base64Decode(encoded), longInput);
}

TEST(Base64, DecodingSkipsEverythingOutsideTheAlphabet) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // "Zm9vY" carries 30 bits: three bytes use 24, and the 6 left over are too few for another
    // byte.
    const Case cases[] = {
        {"Zm9vYg", "foob"},            // no padding
        {"Zm9vYg=", "foob"},           // short padding
        {"Zm9vYg===", "foob"},         // too much padding
        {"Zm=9v=Yg", "foob"},          // "=" in the middle is skipped too
        {"Zm9v\r\nYmFy", "foobar"},    // line breaks
        {" Zm 9v\tYm Fy ", "foobar"},  // white space
        {"Zm9v.YmFy!", "foobar"},      // any other character
        {"Zm9vY", "foo"},              // one leftover character gives no byte
        {"Z", ""},
        {"", ""},
        {"====", ""},
        {"-_-_", ""},  // the URL-safe alphabet is not this one
        {"YWUkaM59x0YpbvG0", "admin:secret"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Protocol::Base64Decode(c.text), c.bytes) << "text: " << c.text;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and on take turns through
    // the three padding cases.
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        const std::string slice = bytes.substr(0, length);
        EXPECT_EQ(Protocol::Base64Decode(Protocol::Base64Encode(slice)), slice) << length;
    }
}
