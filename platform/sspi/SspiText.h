// Text conversions the security packages need: UTF-8 settings and files,
// UTF-16LE on the wire, and the simple upper-casing Windows applies to names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::SspiText {

std::u16string FromUtf8(std::string_view text);
std::string ToUtf8(std::u16string_view text);
std::vector<std::uint8_t> ToUtf16Le(std::u16string_view text);
std::u16string FromUtf16Le(std::span<const std::uint8_t> bytes);
// OEM strings of old clients: read as Latin-1, which covers ASCII exactly.
std::u16string FromOem(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> ToOem(std::u16string_view text);
// Upper case per UTF-16 code unit (simple case mapping, as Windows does).
std::u16string ToUpper(std::u16string_view text);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace Platform::SspiText
