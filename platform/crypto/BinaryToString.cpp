// CryptBinaryToStringA/W: hexadecimal text, hexadecimal dumps and base64.
// Base64 comes from OpenSSL; the hexadecimal layouts are the platform's.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "platform/Crypto.h"

namespace {

// The low 16 bits are compared as one format value, while the bits above are separate modifiers.
// Encode refuses a modifier outside kKnownFlags.
constexpr DWORD kFormatMask = 0x0000FFFF;
constexpr DWORD kKnownFlags = CRYPT_STRING_NOCRLF | CRYPT_STRING_NOCR;
constexpr char kHexDigits[] = "0123456789abcdef";

// High digit first: 0x4A becomes "4a".
void AppendHexByte(std::string& text, BYTE value) {
    text += kHexDigits[value >> 4];
    text += kHexDigits[value & 0x0F];
}

// Reserves the final size up front: 5 bytes with "\r\n" take 10 digits plus 2. Empty input gives
// empty text, without a line end.
void AppendHexRaw(std::string& text, const BYTE* data, DWORD length, std::string_view lineEnd) {
    text.reserve(2 * static_cast<std::size_t>(length) + lineEnd.size());
    for (DWORD i = 0; i < length; ++i) AppendHexByte(text, data[i]);
    if (length > 0) text += lineEnd;
}

// "0010  48 65 6c 6c 6f 20 77 6f  72 6c 64 21 0a            Hello world!."
void AppendHexAscii(std::string& text, const BYTE* data, DWORD length, std::string_view lineEnd) {
    constexpr std::uint64_t kPerLine = 16;
    // The offset is 64 bits wide because a DWORD would wrap to 0 after the last line of an input
    // longer than 0xFFFFFFF0 bytes, and the loop would never end.
    for (std::uint64_t offset = 0; offset < length; offset += kPerLine) {
        std::string address;
        // Digits are put in front, lowest first, until the value is used up and at least four are
        // there: 0x10 gives "0010", 0x12340 gives "12340".
        for (std::uint64_t rest = offset; rest != 0 || address.size() < 4; rest >>= 4)
            address.insert(address.begin(), kHexDigits[rest & 0x0F]);
        text += address;
        text += "  ";
        std::string printable;
        for (std::uint64_t i = 0; i < kPerLine; ++i) {
            if (offset + i < length) {
                BYTE value = data[offset + i];
                AppendHexByte(text, value);
                text += ' ';
                // Only 0x20 to 0x7E show as themselves; control bytes and everything from 0x7F up
                // become a dot.
                printable += value >= 0x20 && value < 0x7F ? static_cast<char>(value) : '.';
            } else {
                // Fills the place of a missing "xx " so that the text column of a short last line
                // stays aligned.
                text += "   ";
            }
            if (i == 7) text += ' ';
        }
        text += "  ";
        text += printable;
        text += lineEnd;
    }
}

// 48 is a multiple of 3, so full lines carry no padding and "=" can appear only at the end of the
// last line. That line gets a line end too; empty input gives empty text.
bool AppendBase64(std::string& text, const BYTE* data, DWORD length, std::string_view lineEnd) {
    // Lines of 64 characters are 48 input bytes.
    constexpr std::uint64_t kBytesPerLine = 48;
    for (std::uint64_t offset = 0; offset < length; offset += kBytesPerLine) {
        std::uint64_t piece = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
        // 64 characters plus the NUL that EVP_EncodeBlock appends.
        unsigned char line[65];
        int written = EVP_EncodeBlock(line, data + offset, static_cast<int>(piece));
        if (written < 0) return false;
        text.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written));
        text += lineEnd;
    }
    return true;
}

// The whole text, or false for a request the encoder does not serve.
bool Encode(const BYTE* data, DWORD length, DWORD flags, std::string& text) {
    if (data == nullptr && length != 0) return false;
    if ((flags & ~kFormatMask & ~kKnownFlags) != 0) return false;
    // CRYPT_STRING_NOCRLF wins when both modifiers are set.
    std::string_view lineEnd = (flags & CRYPT_STRING_NOCRLF) != 0 ? ""
                               : (flags & CRYPT_STRING_NOCR) != 0 ? "\n"
                                                                  : "\r\n";
    switch (flags & kFormatMask) {
        case CRYPT_STRING_HEXRAW:
            AppendHexRaw(text, data, length, lineEnd);
            return true;
        case CRYPT_STRING_HEXASCII:
            AppendHexAscii(text, data, length, lineEnd);
            return true;
        case CRYPT_STRING_BASE64:
            return AppendBase64(text, data, length, lineEnd);
        default:
            return false;
    }
}

template <typename Char>
BOOL BinaryToString(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, Char* pszString, DWORD* pcchString) {
    std::string text;
    // Growing the string can throw, and no exception may leave through the extern "C" callers.
    try {
        if (pcchString == nullptr || !Encode(pbBinary, cbBinary, dwFlags, text)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Far beyond anything a request produces; keeps the count in a DWORD.
    if (text.size() >= 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This count includes the NUL, but the count returned with a filled buffer does not. The byte
    // 0x4A as raw hex with CRYPT_STRING_NOCRLF needs 3 characters, and the successful call then
    // reports 2.
    const DWORD needed = static_cast<DWORD>(text.size()) + 1;
    if (pszString == nullptr) {
        *pcchString = needed;
        return TRUE;
    }
    // A short buffer is left untouched, and the caller learns the size to come back with.
    if (*pcchString < needed) {
        *pcchString = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    for (std::size_t i = 0; i < text.size(); ++i) pszString[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
    pszString[text.size()] = Char{0};
    *pcchString = needed - 1;
    return TRUE;
}

}  // namespace

extern "C" {

BOOL CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString, DWORD* pcchString) {
    return BinaryToString(pbBinary, cbBinary, dwFlags, pszString, pcchString);
}

BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString, DWORD* pcchString) {
    return BinaryToString(pbBinary, cbBinary, dwFlags, pszString, pcchString);
}

}  // extern "C"
