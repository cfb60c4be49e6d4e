/*
 * Each conversion takes a view of the caller's text and returns a new string or byte vector, so
 * nothing here keeps a reference to its input. The UTF-8 pair leans on Boost.Locale, while the
 * wire and OEM forms are built unit by unit. Case folding is the one part with shared state: a
 * locale made on first use and kept for the life of the process.
 */
#include "platform/sspi/SspiText.h"

#include <boost/locale/encoding_utf.hpp>

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace Platform::SspiText {
namespace {

// A UTF-8 locale of our own: the process locale may be "C", where towupper
// maps nothing beyond ASCII.
locale_t UpperLocale() {
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        // Where the system has no C.UTF-8, plain "C" still upper-cases the ASCII letters.
        return made != static_cast<locale_t>(nullptr) ? made : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

}  // namespace

std::u16string FromUtf8(std::string_view text) {
    return boost::locale::conv::utf_to_utf<char16_t>(text.data(), text.data() + text.size());
}

std::string ToUtf8(std::u16string_view text) {
    return boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size());
}

std::vector<std::uint8_t> ToUtf16Le(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    for (char16_t unit : text) {
        // Low byte first: U+20AC goes out as AC 20.
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

std::u16string FromUtf16Le(std::span<const std::uint8_t> bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // An odd last byte is dropped: five bytes give two units.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return out;
}

std::u16string FromOem(std::span<const std::uint8_t> bytes) { return std::u16string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> ToOem(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size());
    // Counted per unit, so a surrogate pair becomes two question marks.
    for (char16_t unit : text) out.push_back(unit < 0x100 ? static_cast<std::uint8_t>(unit) : '?');
    return out;
}

std::u16string ToUpper(std::u16string_view text) {
    std::u16string out(text);
    locale_t locale = UpperLocale();
    for (char16_t& unit : out) {
        // Half of a surrogate pair is no character of its own; changing it would break the pair.
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        wint_t upper = locale != static_cast<locale_t>(nullptr) ? towupper_l(static_cast<wint_t>(unit), locale)
                                                                : static_cast<wint_t>(unit);
        // One unit stays one unit, and EqualNoCase relies on that when it compares sizes first.
        if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
    }
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && ToUpper(a) == ToUpper(b);
}

}  // namespace Platform::SspiText
