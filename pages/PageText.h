// Text helpers of the content pages: UTF-8 from wide text, and the two
// escapes that keep a file name from changing the markup it is put into.
#pragma once

#include <string>
#include <string_view>

namespace Pages {

// UTF-8 of a wide string (WideCharToMultiByte, CP_UTF8); empty for empty text.
std::string Utf8FromWide(std::u16string_view text);

// Text for HTML content and quoted attribute values: & < > " ' as references.
std::string EscapeHtml(std::string_view text);

// A URL path: every byte except the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~") and "/" becomes %XX, so spaces,
// quotes, "?", "#", "%" and non-ASCII UTF-8 all survive the trip back.
std::string PercentEncodePath(std::string_view utf8Path);

}  // namespace Pages
