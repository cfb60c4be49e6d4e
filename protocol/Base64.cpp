/*
 * Converts between bytes and Base64 text. Decoding is done here, with a lookup table built at
 * compile time and a bit accumulator that is emptied after every fourth alphabet character.
 * Encoding is left to the platform's CryptBinaryToStringA, called once for the size and once for
 * the text.
 */
#include "protocol/Base64.h"

#include <array>
#include <cstdint>

#include "platform/Crypto.h"

namespace Protocol {

namespace {

constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    // Zero is the value of "A", so unused entries need a marker outside 0 to 63.
    table.fill(kNotInAlphabet);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr std::array<std::int8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::string Base64Decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        std::int8_t sextet = kDecodeTable[static_cast<unsigned char>(c)];
        // Skipping "=" does not close the group: "TQ==TQ==" decodes like "TQTQ", to three bytes.
        if (sextet == kNotInAlphabet) continue;
        group = (group << 6) | static_cast<std::uint32_t>(sextet);
        if (++count == 4) {
            bytes += static_cast<char>((group >> 16) & 0xFF);
            bytes += static_cast<char>((group >> 8) & 0xFF);
            bytes += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // A short final group holds 6 * count bits: its whole bytes are kept and
    // the leftover bits (the zero fill of a well-formed encoding) dropped.
    if (count == 2) {
        // "TQ" is 19 and 16: 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, the letter "M".
        bytes += static_cast<char>((group >> 4) & 0xFF);
    } else if (count == 3) {
        bytes += static_cast<char>((group >> 10) & 0xFF);
        bytes += static_cast<char>((group >> 2) & 0xFF);
    }
    return bytes;
}

std::string Base64Encode(const void* data, std::size_t length) {
    if (length == 0) return {};
    if (length > 0xBFFFFFFFu) return {};  // the encoder counts its text in a DWORD
    const auto* bytes = static_cast<const BYTE*>(data);
    const auto count = static_cast<DWORD>(length);
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    if (!CryptBinaryToStringA(bytes, count, kFlags, nullptr, &size) || size == 0) return {};
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(bytes, count, kFlags, text.data(), &size)) return {};
    // Drops the room that the size query counted for the terminating NUL.
    text.resize(size);
    return text;
}

}  // namespace Protocol
