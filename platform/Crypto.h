// Cryptography Next Generation hash and random primitives, and the binary-to-text
// encoders. Standard MD5 / SHA-256 digests and cryptographically strong random
// bytes; nothing is keyed, nothing is cached between calls.
#pragma once

#include "platform/WinTypes.h"

using NTSTATUS = LONG;
using PUCHAR = UCHAR*;
using BCRYPT_HANDLE = PVOID;
using BCRYPT_ALG_HANDLE = PVOID;
using BCRYPT_HASH_HANDLE = PVOID;

constexpr bool BCRYPT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

// Status values, with their documented values.
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);

// Algorithm identifiers and property names.
inline constexpr const WCHAR* BCRYPT_MD5_ALGORITHM = u"MD5";
inline constexpr const WCHAR* BCRYPT_SHA256_ALGORITHM = u"SHA256";
inline constexpr const WCHAR* BCRYPT_RNG_ALGORITHM = u"RNG";
inline constexpr const WCHAR* BCRYPT_HASH_LENGTH = u"HashDigestLength";

// CryptBinaryToString formats and flags.
constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
constexpr DWORD CRYPT_STRING_HEXASCII = 0x00000005;
constexpr DWORD CRYPT_STRING_HEXRAW = 0x0000000C;
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;

extern "C" {

// Known identifiers: "MD5", "SHA256" (hash providers) and "RNG" (the random
// generator), matched exactly. Any other identifier, or a non-null
// implementation name: STATUS_NOT_FOUND. Flags other than 0 (HMAC, reusable
// hashes): STATUS_NOT_SUPPORTED. Null phAlgorithm: STATUS_INVALID_PARAMETER.
// Each call makes its own handle; handles may be used from any thread, one
// call at a time per hash object.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags);
// flags must be 0. Null or non-provider handle: STATUS_INVALID_HANDLE.
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

// A plain (unkeyed) hash object of a hash provider. The object lives on the
// platform's heap: pbHashObject / cbHashObject may be null / 0 and are ignored
// otherwise. A secret (cbSecret > 0): STATUS_NOT_SUPPORTED. The RNG provider or
// a bad handle: STATUS_INVALID_HANDLE. The hash object does not depend on the
// provider handle staying open.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
// Adds bytes (cbInput 0 allowed, pbInput may then be null). After
// BCryptFinishHash the object takes no more data: STATUS_INVALID_HANDLE.
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// cbOutput must be exactly the digest length (16 for MD5, 32 for SHA-256),
// otherwise STATUS_INVALID_PARAMETER. Once only per object.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

// On a hash provider or hash object: "HashDigestLength", a 4-byte ULONG. *pcbResult is set to 4; a null pbOutput only
// asks for the size; cbOutput below 4: STATUS_BUFFER_TOO_SMALL. Any other property, or the RNG provider:
// STATUS_NOT_SUPPORTED.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags);

// Cryptographically strong random bytes (OpenSSL's CSPRNG) from the RNG
// provider. A hash provider or bad handle: STATUS_INVALID_HANDLE; flags other
// than 0 (the system-preferred generator is not offered): STATUS_INVALID_PARAMETER.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);

// Formats: CRYPT_STRING_HEXRAW (lower-case digit pairs, no separators),
// CRYPT_STRING_HEXASCII (lines of up to 16 bytes: a four-digit lower-case hex
// offset, the bytes as lower-case pairs with a wider gap after the eighth, and
// the printable ASCII characters with "." for the rest) and CRYPT_STRING_BASE64
// (RFC 4648 with "=" padding, lines of 64 characters). Every line, the last
// included, ends with "\r\n"; with CRYPT_STRING_NOCR with "\n"; with
// CRYPT_STRING_NOCRLF nothing is added (a dump then has no line breaks at all).
// Zero bytes give the empty text.
// pszString null: *pcchString is set to the size needed, terminator included.
// Otherwise *pcchString is the buffer's size in characters on entry and the
// count written, terminator excluded, on return; a buffer too small fails with
// ERROR_MORE_DATA and the size needed in *pcchString. Other formats or flags, a null pcchString, or a null
// pbBinary with a non-zero count: FALSE with ERROR_INVALID_PARAMETER.
BOOL CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString, DWORD* pcchString);
// The same text as UTF-16 characters.
BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString, DWORD* pcchString);

}  // extern "C"
