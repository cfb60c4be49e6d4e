// Wide (UTF-16) text as UTF-8, for traces and for page text alike.
#pragma once

#include <string>
#include <string_view>

namespace HTTPServer {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. Empty for empty text.
std::string ToUtf8(std::u16string_view text);

}  // namespace HTTPServer
