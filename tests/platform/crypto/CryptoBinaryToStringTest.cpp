// Contract of CryptBinaryToStringA/W: the sizes callers allocate by, and the
// three text forms the layers above use.
#include <gtest/gtest.h>

#include <string>

#include "platform/Crypto.h"

namespace {

const BYTE kBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};

// Follows the two calls a caller makes: ask for the size with no buffer, then fill one of that
// size. Six bytes as raw hex without a line end ask for 13 and write 12. The '#' filling shows
// that the terminator was really stored by the function.
template <typename Char, typename Function>
std::basic_string<Char> Encode(Function function, const BYTE* data, DWORD length, DWORD flags) {
    DWORD size = 0;
    EXPECT_TRUE(function(data, length, flags, nullptr, &size));
    std::basic_string<Char> text(size, Char{'#'});
    DWORD written = size;
    EXPECT_TRUE(function(data, length, flags, text.data(), &written));
    EXPECT_EQ(written + 1, size) << "the size asked for counts the terminator, the count written does not";
    EXPECT_EQ(text[written], Char{0});
    text.resize(written);
    return text;
}

std::string EncodeA(const void* data, DWORD length, DWORD flags) {
    return Encode<char>(CryptBinaryToStringA, static_cast<const BYTE*>(data), length, flags);
}

}  // namespace

TEST(CryptBinaryToString, HexRawIsLowerCasePairs) {
    // The same digits end in nothing, CR LF or LF, depending on the flags.
    EXPECT_EQ(EncodeA(kBytes, sizeof(kBytes), CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF), "00017f80abff");
    EXPECT_EQ(CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, 0x4000000Cu);
    EXPECT_EQ(EncodeA(kBytes, sizeof(kBytes), CRYPT_STRING_HEXRAW), "00017f80abff\r\n");
    EXPECT_EQ(EncodeA(kBytes, sizeof(kBytes), CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCR), "00017f80abff\n");
    EXPECT_EQ(EncodeA(kBytes, 0, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF), "");
    // Empty input gives no line end either, and a null pointer is accepted when the length is 0.
    EXPECT_EQ(EncodeA(nullptr, 0, CRYPT_STRING_HEXRAW), "");
}

TEST(CryptBinaryToString, HexAsciiDumpHasOffsetsBytesAndPrintableCharacters) {
    // The literal is split because a hex escape takes all hex digits that follow: "\x7fABC" would
    // be read as one character.
    const std::string data =
        "Hello, world!\n\x01\x7f"
        "ABC";  // 19 bytes: two lines
    const std::u16string dump = Encode<char16_t>(CryptBinaryToStringW, reinterpret_cast<const BYTE*>(data.data()),
                                                 static_cast<DWORD>(data.size()), CRYPT_STRING_HEXASCII);
    // 16 bytes a line with a wider gap after the eighth. The bytes 0a, 01 and 7f appear as dots,
    // and the short line is padded so that its text starts in the same column.
    EXPECT_EQ(dump,
              u"0000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 01 7f   Hello, world!...\r\n"
              u"0010  41 42 43                                           ABC\r\n");
    EXPECT_EQ(CRYPT_STRING_HEXASCII, 5u);

    const std::string narrow =
        EncodeA(data.data(), static_cast<DWORD>(data.size()), CRYPT_STRING_HEXASCII | CRYPT_STRING_NOCR);
    EXPECT_EQ(narrow.substr(0, 6), "0000  ");
    EXPECT_EQ(narrow.back(), '\n');
    EXPECT_EQ(narrow.find('\r'), std::string::npos);
}

TEST(CryptBinaryToString, HexAsciiOffsetsGrowPastFourDigits) {
    // 0x10010 bytes fill 0x1001 lines, so the last one starts at 0x10000, the first offset that
    // needs five digits.
    const std::string data(0x10010, 'x');
    const std::string dump =
        EncodeA(data.data(), static_cast<DWORD>(data.size()), CRYPT_STRING_HEXASCII | CRYPT_STRING_NOCR);
    EXPECT_NE(dump.find("\nfff0  78"), std::string::npos);
    EXPECT_NE(dump.find("\n10000  78"), std::string::npos);
}

TEST(CryptBinaryToString, Base64LinesOf64) {
    EXPECT_EQ(EncodeA("foobar", 6, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF), "Zm9vYmFy");
    EXPECT_EQ(EncodeA("fooba", 5, CRYPT_STRING_BASE64), "Zm9vYmE=\r\n");
    // 48 bytes make exactly 64 characters, and the 49th goes to a second line as "YQ==". Position
    // 66 skips the first line and its CR LF.
    const std::string data(49, 'a');
    const std::string text = EncodeA(data.data(), 49, CRYPT_STRING_BASE64);
    EXPECT_EQ(text.find("\r\n"), 64u);
    EXPECT_EQ(text.substr(66), "YQ==\r\n");
}

TEST(CryptBinaryToString, RefusesSmallBuffersAndUnknownFormats) {
    // Six bytes need 12 digits and a terminator. The 8-byte buffer is refused, and size then holds
    // the 13 that would do.
    char buffer[8] = {};
    DWORD size = sizeof(buffer);
    SetLastError(0);
    EXPECT_FALSE(
        CryptBinaryToStringA(kBytes, sizeof(kBytes), CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 13u);

    // The last entry joins a known format with an unknown modifier bit, which must be refused and
    // not ignored.
    for (DWORD flags : {0x0u /* base64 with header */, 0x4u /* hex */, 0xbu, CRYPT_STRING_HEXRAW | 0x1000u}) {
        size = 0;
        SetLastError(0);
        EXPECT_FALSE(CryptBinaryToStringA(kBytes, sizeof(kBytes), flags, nullptr, &size)) << flags;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(CryptBinaryToStringA(kBytes, sizeof(kBytes), CRYPT_STRING_HEXRAW, nullptr, nullptr));
    // Null data is an error once the length is not 0.
    EXPECT_FALSE(CryptBinaryToStringW(nullptr, 4, CRYPT_STRING_HEXASCII, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
