// HTTP date parsing on arbitrary text; a parsed date formats without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/HttpDate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    SYSTEMTIME time{};
    if (Protocol::ParseHttpDate(text, time)) {
        std::string formatted;
        Protocol::FormatHttpDate(time, formatted);
    }
    return 0;
}
