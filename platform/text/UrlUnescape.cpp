/*
 * Percent-decodes URL text for UrlUnescapeW. The exported function checks its pointers, has
 * Unescape build the whole result in a separate string, and only then writes to the caller's
 * memory, so the source is not overwritten while it is still being read. Text that EscapeAt does
 * not accept as an escape is copied unchanged, so a malformed escape is not an error.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/UrlUnescape.h"
#include "platform/text/Unicode.h"

namespace {

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The byte escaped at text[i], or -1 when no escape (that the flags let us
// decode) begins there.
int EscapeAt(std::u16string_view text, std::size_t i, bool highOnly) {
    // Three units must remain, which keeps both reads below inside the view; a final "%4" is plain
    // text.
    if (text[i] != u'%' || text.size() - i < 3) return -1;
    int high = HexValue(text[i + 1]);
    int low = high < 0 ? -1 : HexValue(text[i + 2]);
    if (low < 0) return -1;
    int value = high * 16 + low;
    // Under highOnly "%2F" (2 * 16 + 15 = 47) stays as written, while "%E9" (233) is decoded.
    return highOnly && value < 0x80 ? -1 : value;
}

std::u16string Unescape(std::u16string_view text, DWORD flags) {
    const bool asUtf8 = (flags & URL_UNESCAPE_AS_UTF8) != 0;
    const bool highOnly = (flags & URL_UNESCAPE_HIGH_ANSI_ONLY) != 0;
    std::size_t stop = text.size();
    if ((flags & URL_DONT_UNESCAPE_EXTRA_INFO) != 0) stop = std::min(stop, text.find_first_of(u"?#"));

    const std::u16string_view head = text.substr(0, stop);

    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < head.size()) {
        int byte = EscapeAt(head, i, highOnly);
        if (byte < 0) {
            out += text[i++];
            continue;
        }
        // Here each byte becomes one code unit of the same value: "%C3%A9" gives U+00C3 U+00A9,
        // where the UTF-8 path below gives the single U+00E9.
        if (!asUtf8) {
            out += static_cast<char16_t>(byte);
            i += 3;
            continue;
        }
        // A run of escapes is one UTF-8 text: a character may span several.
        std::string bytes;
        while (i < head.size() && (byte = EscapeAt(head, i, highOnly)) >= 0) {
            bytes += static_cast<char>(byte);
            i += 3;
        }
        bool clean = true;
        out += Platform::Utf8ToUtf16(bytes, clean);
    }
    out.append(text.substr(head.size()));
    return out;
}

}  // namespace

extern "C" HRESULT UrlUnescapeW(PWSTR pszUrl, PWSTR pszUnescaped, DWORD* pcchUnescaped, DWORD dwFlags) {
    const bool inPlace = (dwFlags & URL_UNESCAPE_INPLACE) != 0;
    if (pszUrl == nullptr || (!inPlace && (pszUnescaped == nullptr || pcchUnescaped == nullptr))) return E_INVALIDARG;

    std::u16string decoded = Unescape(std::u16string_view(pszUrl), dwFlags);
    if (inPlace) {
        // Decoding never lengthens the text, so it always fits where it came from.
        std::memcpy(pszUrl, decoded.c_str(), (decoded.size() + 1) * sizeof(char16_t));
        if (pcchUnescaped != nullptr) *pcchUnescaped = static_cast<DWORD>(decoded.size());
        return S_OK;
    }
    // The count comes in as the capacity, NUL included. For "abc" a capacity of 3 fails, reports 4
    // and writes no text; success reports 3.
    if (decoded.size() + 1 > *pcchUnescaped) {
        *pcchUnescaped = static_cast<DWORD>(decoded.size() + 1);
        return E_POINTER;
    }
    std::memcpy(pszUnescaped, decoded.c_str(), (decoded.size() + 1) * sizeof(char16_t));
    *pcchUnescaped = static_cast<DWORD>(decoded.size());
    return S_OK;
}
