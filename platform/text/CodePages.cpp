/*
 * Converts text between UTF-16 and either UTF-8 or the codeset of the calling thread's locale.
 * Both exported functions take the same path: check the arguments, turn the count into a view,
 * convert the whole text into a local string, then hand it over through one shared delivery step.
 * Because the conversion is complete before delivery, a size query does the full work and reports
 * the same errors as the real call.
 */
#include <cstring>
#include <string>
#include <string_view>

#include "platform/TextConv.h"
#include "platform/text/Unicode.h"

namespace {

// A count of -1 means "NUL-terminated, terminator included"; other negative
// counts are refused by the callers.
std::size_t Length(const char* text, int count) {
    // With -1 the terminator is converted and counted like any other character: "ab" has length 3.
    return count == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(count);
}
std::size_t Length(const char16_t* text, int count) {
    return count == -1 ? std::char_traits<char16_t>::length(text) + 1 : static_cast<std::size_t>(count);
}

// The two constants are treated alike, so CP_ACP also follows the calling thread's locale.
bool IsThreadCodePage(UINT codePage) {
    return codePage == CP_THREAD_ACP || codePage == CP_ACP;
}

bool IsUtf8(UINT codePage) {
    return codePage == CP_UTF8 || (IsThreadCodePage(codePage) && Platform::ThreadCodesetIsUtf8());
}

// Sizes are in units of T, not bytes. For a result of three units, capacity 0 returns 3 and writes
// nothing, capacity 2 fails with 0, and capacity 3 copies all of them. A result that does not fit
// is not copied in part.
template <typename T>
int Deliver(const std::basic_string<T>& result, T* out, int capacity) {
    if (capacity == 0) return static_cast<int>(result.size());
    if (result.size() > static_cast<std::size_t>(capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A counted run, as the caller asked; a terminator is there only when the input had one.
    std::memcpy(out, result.data(), result.size() * sizeof(T));  // NOLINT(bugprone-not-null-terminated-result)
    return static_cast<int>(result.size());
}

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

}  // namespace

extern "C" int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar) {
    // Counts below -1 must be stopped here, since Length would cast them to an enormous size.
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string_view bytes(lpMultiByteStr, Length(lpMultiByteStr, cbMultiByte));
    std::u16string result;
    bool clean = true;
    // UTF-8 is tried first because a thread code page may itself be UTF-8; the next branch then
    // sees just the other codesets.
    if (IsUtf8(CodePage)) {
        result = Platform::Utf8ToUtf16(bytes, clean);
    } else if (IsThreadCodePage(CodePage)) {
        if (!Platform::CodesetToUtf16(Platform::ThreadCodeset(), bytes, result, clean)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Without the flag, malformed input is no error and the converter's result is delivered as it
    // stands.
    if (!clean && (dwFlags & MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    return Deliver(result, lpWideCharStr, cchWideChar);
}

extern "C" int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   BOOL* lpUsedDefaultChar) {
    // Set before the checks, so the flag has a defined value even when the call fails.
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::u16string_view text(lpWideCharStr, Length(lpWideCharStr, cchWideChar));
    std::string result;
    if (IsUtf8(CodePage)) {
        bool clean = true;
        result = Platform::Utf16ToUtf8(text, clean);
        if (!clean && (dwFlags & WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else if (IsThreadCodePage(CodePage)) {
        // Default characters matter in this branch alone: for UTF-8 lpDefaultChar is not consulted
        // and the caller's flag stays FALSE.
        bool usedDefault = false;
        if (!Platform::Utf16ToCodeset(Platform::ThreadCodeset(), text, lpDefaultChar, result, usedDefault)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // Stored ahead of delivery, so a size query or a buffer that is too small still reports
        // it.
        if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Deliver(result, lpMultiByteStr, cbMultiByte);
}
