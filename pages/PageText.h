// Text helpers of the content pages: the two escapes that keep a file name
// from changing the markup it is put into.
#pragma once

#include <string>
#include <string_view>

namespace Pages {

// Text for HTML content and quoted attribute values: & < > " ' as references.
std::string EscapeHtml(std::string_view text);

// A URL path: every byte except the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~") and "/" becomes %XX, so spaces,
// quotes, "?", "#", "%" and non-ASCII UTF-8 all survive the trip back.
std::string PercentEncodePath(std::string_view utf8Path);

}  // namespace Pages
