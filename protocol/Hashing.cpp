/*
 * Produces hexadecimal text from message digests and from random bytes. The two view overloads of
 * HashToHex check that the byte count fits a ULONG and pass on to the pointer overload, which runs
 * the platform's hash sequence; its digest and the bytes of RandomHex both end in BytesToHex. Each
 * function closes the handles it opened on its failure paths too.
 */
#include "protocol/Hashing.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/Crypto.h"

namespace Protocol {

namespace {

std::string BytesToHex(const std::vector<UCHAR>& bytes) {
    constexpr DWORD kFlags = CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF;
    const auto count = static_cast<DWORD>(bytes.size());
    DWORD size = 0;
    if (!CryptBinaryToStringA(bytes.data(), count, kFlags, nullptr, &size) || size == 0) return {};
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(bytes.data(), count, kFlags, text.data(), &size)) return {};
    // Up to the first NUL, so that neither the terminator nor anything after
    // it becomes part of the text.
    text.resize(std::min<std::size_t>(size, text.find('\0')));
    return text;
}

template <typename Text>
bool FitsInUlong(const Text& text) {
    // Dividing the limit, rather than multiplying the size, keeps the test itself from
    // overflowing. For UTF-16 it allows 2147483647 units, so the later size * 2 is at most
    // 4294967294.
    return text.size() <= std::numeric_limits<ULONG>::max() / sizeof(typename Text::value_type);
}

}  // namespace

std::string HashToHex(PCWSTR algorithmId, const void* data, ULONG length) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, algorithmId, nullptr, 0))) return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No secret is passed, so this is a plain digest and not a keyed one.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return {};
    }
    // The platform takes a non-const pointer but only reads the bytes.
    auto* input = static_cast<PUCHAR>(const_cast<void*>(data));
    // The digest size is asked of the hash, so the code works for differing algorithms: SHA256
    // reports 32 bytes, which become 64 digits.
    ULONG digestLength = 0;
    ULONG resultSize = 0;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, input, length, 0)) ||
        !BCRYPT_SUCCESS(BCryptGetProperty(hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength),
                                          sizeof(digestLength), &resultSize, 0))) {
        BCryptDestroyHash(hash);
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return {};
    }
    std::vector<UCHAR> digest(digestLength, 0);
    // The status is kept and tested only after both handles are released, the hash before the
    // provider it came from.
    NTSTATUS finished = BCryptFinishHash(hash, digest.data(), digestLength, 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!BCRYPT_SUCCESS(finished)) return {};
    return BytesToHex(digest);
}

std::string HashToHex(PCWSTR algorithmId, std::string_view bytes) {
    if (!FitsInUlong(bytes)) return {};
    return HashToHex(algorithmId, bytes.data(), static_cast<ULONG>(bytes.size()));
}

std::string HashToHex(PCWSTR algorithmId, std::u16string_view text) {
    if (!FitsInUlong(text)) return {};
    return HashToHex(algorithmId, text.data(), static_cast<ULONG>(text.size() * sizeof(char16_t)));
}

std::string RandomHex(ULONG byteCount) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RNG_ALGORITHM, nullptr, 0))) return {};
    std::vector<UCHAR> bytes(byteCount, 0);
    NTSTATUS generated = BCryptGenRandom(algorithm, bytes.data(), byteCount, 0);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    // Without this test a failed generator would yield the buffer's initial zeros as a token.
    if (!BCRYPT_SUCCESS(generated)) return {};
    return BytesToHex(bytes);
}

}  // namespace Protocol
