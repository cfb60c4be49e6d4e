#include <boost/locale/encoding_utf.hpp>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <string>

#include "platform/TextConv.h"

namespace {

std::size_t Length(const char* text, int count) {
    return count < 0 ? std::strlen(text) + 1 : static_cast<std::size_t>(count);
}
std::size_t Length(const char16_t* text, int count) {
    if (count >= 0) return static_cast<std::size_t>(count);
    return std::char_traits<char16_t>::length(text) + 1;
}

// The thread's ANSI code page stands for the locale's character set. A
// process that never called setlocale runs in "C", whose ASCII set would turn
// every non-ASCII name into '?': treat that as UTF-8, the system default.
bool ThreadCodePageIsUtf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

bool IsValidUtf8(const char* text, std::size_t size) {
    try {
        (void)boost::locale::conv::utf_to_utf<char16_t>(text, text + size, boost::locale::conv::stop);
        return true;
    } catch (const boost::locale::conv::conversion_error&) {
        return false;
    }
}

// iconv for a non-UTF-8 locale character set; empty result with ok=false on failure.
template <typename Out, typename In>
std::basic_string<Out> Iconv(const char* to, const char* from, const In* text, std::size_t count, bool& ok) {
    ok = false;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(count * 4 + 16, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(text));
    std::size_t inLeft = count * sizeof(In);
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return {};
    ok = true;
    std::size_t bytes = out.size() - outLeft;
    return std::basic_string<Out>(reinterpret_cast<const Out*>(out.data()), bytes / sizeof(Out));
}

template <typename T>
int Deliver(const std::basic_string<T>& result, T* out, int capacity) {
    if (capacity == 0) return static_cast<int>(result.size());
    if (result.size() > static_cast<std::size_t>(capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, result.data(), result.size() * sizeof(T));
    return static_cast<int>(result.size());
}

}  // namespace

extern "C" int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar) {
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t size = Length(lpMultiByteStr, cbMultiByte);
    bool utf8 = CodePage == CP_UTF8 || ((CodePage == CP_THREAD_ACP || CodePage == CP_ACP) && ThreadCodePageIsUtf8());
    std::u16string result;
    if (utf8) {
        if ((dwFlags & MB_ERR_INVALID_CHARS) != 0 && !IsValidUtf8(lpMultiByteStr, size)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        result = boost::locale::conv::utf_to_utf<char16_t>(lpMultiByteStr, lpMultiByteStr + size);
    } else if (CodePage == CP_THREAD_ACP || CodePage == CP_ACP) {
        bool ok = false;
        result = Iconv<char16_t>("UTF-16LE", nl_langinfo(CODESET), lpMultiByteStr, size, ok);
        if (!ok) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Deliver(result, lpWideCharStr, cchWideChar);
}

extern "C" int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   BOOL* lpUsedDefaultChar) {
    (void)lpDefaultChar;
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t size = Length(lpWideCharStr, cchWideChar);
    bool utf8 = CodePage == CP_UTF8 || ((CodePage == CP_THREAD_ACP || CodePage == CP_ACP) && ThreadCodePageIsUtf8());
    std::string result;
    if (utf8) {
        if ((dwFlags & WC_ERR_INVALID_CHARS) != 0) {
            try {
                result = boost::locale::conv::utf_to_utf<char>(lpWideCharStr, lpWideCharStr + size,
                                                               boost::locale::conv::stop);
            } catch (const boost::locale::conv::conversion_error&) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
        } else {
            result = boost::locale::conv::utf_to_utf<char>(lpWideCharStr, lpWideCharStr + size);
        }
    } else if (CodePage == CP_THREAD_ACP || CodePage == CP_ACP) {
        bool ok = false;
        result = Iconv<char>(nl_langinfo(CODESET), "UTF-16LE", lpWideCharStr, size, ok);
        if (!ok) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Deliver(result, lpMultiByteStr, cbMultiByte);
}
