// Percent-decoding of URL text, as the platform's UrlUnescapeW does it.
#pragma once

#include "platform/WinTypes.h"

// Flag values as the platform defines them.
constexpr DWORD URL_UNESCAPE_AS_UTF8 = 0x00040000;
constexpr DWORD URL_UNESCAPE_URI_COMPONENT = URL_UNESCAPE_AS_UTF8;
constexpr DWORD URL_UNESCAPE_INPLACE = 0x00100000;
constexpr DWORD URL_UNESCAPE_HIGH_ANSI_ONLY = 0x00400000;
constexpr DWORD URL_DONT_UNESCAPE_EXTRA_INFO = 0x02000000;

extern "C" {

// Decodes pszUrl (NUL-terminated) into pszUnescaped, a buffer of
// *pcchUnescaped characters, or into pszUrl itself with URL_UNESCAPE_INPLACE
// (then pszUnescaped and pcchUnescaped may be null; a count given receives
// the length).
//
// Every "%" followed by two hexadecimal digits (either case) is an escape for
// the byte with that value; every other character, "+" included, is copied
// unchanged, and so is a "%" that does not begin an escape. Decoding goes on
// past "?" and "#" unless URL_DONT_UNESCAPE_EXTRA_INFO is set, which copies
// everything from the first "?" or "#" unchanged. URL_UNESCAPE_HIGH_ANSI_ONLY
// decodes only escapes of bytes 0x80 and above.
//
// With URL_UNESCAPE_AS_UTF8 each run of consecutive escaped bytes is taken as
// UTF-8 and becomes the UTF-16 characters it encodes; an ill-formed sequence in
// it becomes U+FFFD, as MultiByteToWideChar does. Without the flag each
// escaped byte becomes the character with that code (Latin-1).
//
// S_OK: the text and its NUL are written and *pcchUnescaped is the number of
// characters without the NUL. E_POINTER: the decoded text and its NUL do not
// fit; *pcchUnescaped is set to the size needed, NUL included, and the buffer
// is left untouched. E_INVALIDARG: a null pszUrl, or without
// URL_UNESCAPE_INPLACE a null pszUnescaped or pcchUnescaped.
HRESULT UrlUnescapeW(PWSTR pszUrl, PWSTR pszUnescaped, DWORD* pcchUnescaped, DWORD dwFlags);

}  // extern "C"
