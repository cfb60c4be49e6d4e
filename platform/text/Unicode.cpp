#include "platform/text/Unicode.h"

#include <boost/locale/utf.hpp>

#include <iconv.h>
#include <langinfo.h>
#include <bit>
#include <cerrno>
#include <cstring>

namespace Platform {

namespace {

namespace utf = boost::locale::utf;

// Decodes with Boost's validating decoder; on an ill-formed sequence writes
// one replacement and resumes right after the offending lead unit and any
// continuation units the decoder had taken with it. Boost's own
// utf_to_utf(skip) would also swallow the unit that proved the sequence
// broken, which may be a good character.
template <typename In, typename Out>
std::basic_string<Out> Transcode(std::basic_string_view<In> text, bool& clean) {
    clean = true;
    std::basic_string<Out> out;
    out.reserve(text.size());
    auto inserter = std::back_inserter(out);
    const In* p = text.data();
    const In* end = p + text.size();
    while (p != end) {
        const In* start = p;
        utf::code_point c = utf::utf_traits<In>::decode(p, end);
        if (c == utf::illegal || c == utf::incomplete) {
            clean = false;
            const In* taken = p;
            p = start + 1;
            while (p < taken && utf::utf_traits<In>::is_trail(*p)) ++p;
            c = ReplacementCharacter;
        }
        utf::utf_traits<Out>::encode(c, inserter);
    }
    return out;
}

const char* NativeUtf16() {
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}

// One iconv descriptor for the length of one conversion.
class CIconv {
  public:
    CIconv(const char* to, const char* from) : m_Cd(iconv_open(to, from)) {}
    ~CIconv() {
        if (Valid()) iconv_close(m_Cd);
    }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;
    bool Valid() const { return m_Cd != reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)

    // Converts as much as it can; returns 0 or the errno that stopped it
    // (EILSEQ, EINVAL), appending what was converted to `out`.
    int Step(const char*& in, std::size_t& inLeft, std::string& out) {
        char chunk[1024];
        for (;;) {
            char* outPtr = chunk;
            std::size_t outLeft = sizeof chunk;
            char** inPtr = in == nullptr ? nullptr : const_cast<char**>(&in);
            std::size_t rc = iconv(m_Cd, inPtr, &inLeft, &outPtr, &outLeft);
            int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
            out.append(chunk, static_cast<std::size_t>(outPtr - chunk));
            if (error != E2BIG) return error;
        }
    }

  private:
    iconv_t m_Cd;
};

}  // namespace

std::u16string Utf8ToUtf16(std::string_view bytes, bool& clean) {
    return Transcode<char, char16_t>(bytes, clean);
}

std::string Utf16ToUtf8(std::u16string_view text, bool& clean) {
    return Transcode<char16_t, char>(text, clean);
}

const char* ThreadCodeset() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset == nullptr ? "" : codeset;
}

bool ThreadCodesetIsUtf8() {
    const char* codeset = ThreadCodeset();
    return *codeset == '\0' || std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

bool CodesetToUtf16(const char* codeset, std::string_view bytes, std::u16string& out, bool& clean) {
    clean = true;
    out.clear();
    CIconv cd(NativeUtf16(), codeset);
    if (!cd.Valid()) return false;
    std::string raw;
    const char* in = bytes.data();
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        int error = cd.Step(in, inLeft, raw);
        if (error == 0) break;
        clean = false;
        raw.append(reinterpret_cast<const char*>(&ReplacementCharacter), sizeof ReplacementCharacter);
        if (error == EILSEQ) {
            ++in;
            --inLeft;
        } else {
            inLeft = 0;  // EINVAL: a sequence cut off by the end of the input
        }
    }
    const char* none = nullptr;
    std::size_t zero = 0;
    cd.Step(none, zero, raw);
    out.assign(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / sizeof(char16_t));
    return true;
}

bool Utf16ToCodeset(const char* codeset, std::u16string_view text, const char* defaultChar, std::string& out,
                    bool& usedDefault) {
    usedDefault = false;
    out.clear();
    CIconv cd(codeset, NativeUtf16());
    if (!cd.Valid()) return false;
    const char* replacement = defaultChar != nullptr ? defaultChar : "?";
    const char* in = reinterpret_cast<const char*>(text.data());
    std::size_t inLeft = text.size() * sizeof(char16_t);
    while (inLeft > 0) {
        int error = cd.Step(in, inLeft, out);
        if (error == 0) break;
        usedDefault = true;
        out += replacement;
        if (error != EILSEQ || inLeft < sizeof(char16_t)) break;
        // Skip the whole character: a surrogate pair is one.
        char16_t unit = 0;
        std::memcpy(&unit, in, sizeof unit);
        std::size_t skip = sizeof(char16_t);
        if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
            char16_t next = 0;
            std::memcpy(&next, in + sizeof unit, sizeof next);
            if (next >= 0xDC00 && next <= 0xDFFF) skip *= 2;
        }
        in += skip;
        inLeft -= skip;
    }
    const char* none = nullptr;
    std::size_t zero = 0;
    cd.Step(none, zero, out);
    return true;
}

}  // namespace Platform
