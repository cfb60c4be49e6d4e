// Console traces: every call writes one whole line (or several whole lines) to
// standard output in one piece, so lines from concurrent workers never mix.
// Formats use {fmt} syntax; wide (UTF-16) strings go through Wide(), which
// prints them as UTF-8.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace HTTPServer {

struct CWideArg {
    std::u16string_view m_Text;
};

inline CWideArg Wide(PCWSTR text) { return CWideArg{text == nullptr ? std::u16string_view{} : std::u16string_view{text}}; }
inline CWideArg Wide(std::u16string_view text) { return CWideArg{text}; }

// UTF-16 to UTF-8 for output; unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view text);

// Writes the text to standard output as one unit.
void WriteTrace(std::string_view text);

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    WriteTrace(std::string_view(buffer.data(), buffer.size()));
}

}  // namespace HTTPServer

template <>
struct fmt::formatter<HTTPServer::CWideArg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const HTTPServer::CWideArg& value, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(HTTPServer::ToUtf8(value.m_Text), context);
    }
};
