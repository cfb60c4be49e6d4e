// Code-page conversions between byte strings and UTF-16 wide strings.
#pragma once

#include "platform/WinTypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;  // the calling thread's locale character set (normally UTF-8)
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

extern "C" {

// CP_UTF8, and CP_THREAD_ACP / CP_ACP, which name the calling thread's locale
// character set (UTF-8 in the "C" locale too; another set goes through iconv).
// Any other code page: ERROR_INVALID_PARAMETER.
//
// cbMultiByte / cchWideChar of -1: the input is NUL-terminated and the
// terminator is converted too; 0 or below -1: ERROR_INVALID_PARAMETER.
// cchWideChar / cbMultiByte of 0: only the length needed is returned, nothing
// is written. Returns the number of units written (or needed), 0 on failure
// with the last error set (ERROR_INSUFFICIENT_BUFFER when the output is too
// small: then nothing is written either).
//
// Input that cannot be translated is never dropped silently: each ill-formed
// UTF-8 sequence, unpaired surrogate or byte undefined in the character set
// becomes U+FFFD (in UTF-8 output: EF BF BD), and the characters around it
// are kept. With MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS such input fails
// with ERROR_NO_UNICODE_TRANSLATION instead. A character the thread's
// character set cannot represent becomes lpDefaultChar (or '?') and sets
// *lpUsedDefaultChar; for UTF-8 *lpUsedDefaultChar is always set to FALSE.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);

}  // extern "C"
