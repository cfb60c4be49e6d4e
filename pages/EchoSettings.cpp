/*
 * Reads the echo limits from environment variables, all or nothing: both values are parsed into a
 * local copy, which reaches the caller only when each is accepted. EchoSettings() runs this once
 * and drops the message, so a bad value there silently means the defaults.
 */
#include "pages/EchoSettings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace Pages {

namespace {

constexpr ULONGLONG kLargest = 1ULL << 50;

// Unset or empty: true with the value untouched.
bool ReadBytes(const char* name, ULONGLONG smallest, ULONGLONG& value, std::string& problem) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return true;
    std::string_view digits(text);
    ULONGLONG parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // from_chars stops at the first non-digit, so without the end check "10MB" would pass as 10. A
    // sign or a leading space fails too, as does a number too large for 64 bits.
    if (error != std::errc{} || end != digits.data() + digits.size() || parsed < smallest || parsed > kLargest) {
        problem = std::string(name) + " must be a whole number of bytes from " + std::to_string(smallest) + " to " +
                  std::to_string(kLargest) + ", not \"" + std::string(digits) + "\"";
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

std::string ReadEchoSettings(CEchoSettings& settings) {
    CEchoSettings read;
    std::string problem;
    if (!ReadBytes("TESSALOOM_ECHO_MAX_BYTES", 0, read.m_MaxBytes, problem) ||
        !ReadBytes("TESSALOOM_ECHO_DISK_RESERVE_BYTES", 0, read.m_DiskReserveBytes, problem)) {
        settings = CEchoSettings{};
        return problem;
    }
    settings = read;
    return {};
}

const CEchoSettings& EchoSettings() {
    // Initialised once, even when several threads arrive together; later changes to the
    // environment are not seen.
    static const CEchoSettings settings = [] {
        CEchoSettings read;
        (void)ReadEchoSettings(read);
        return read;
    }();
    return settings;
}

}  // namespace Pages
