// Code-page conversions between byte strings and UTF-16 wide strings.
#pragma once

#include "platform/WinTypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;  // the process locale's character set (normally UTF-8)
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

extern "C" {

// cbMultiByte / cchWideChar of -1: the input is NUL-terminated and the
// terminator is converted too. cchWideChar / cbMultiByte of 0: only the
// length needed is returned. Returns the number of units written (or needed),
// 0 on failure with the last error set (ERROR_INSUFFICIENT_BUFFER when the
// output is too small, ERROR_NO_UNICODE_TRANSLATION for invalid input with the
// ERR_INVALID_CHARS flag, ERROR_INVALID_PARAMETER for an unknown code page).
// Without the flag, invalid sequences are dropped.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);

}  // extern "C"
