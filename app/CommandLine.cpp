/*
 * Converts the UTF-8 arguments to UTF-16, measuring each one before filling its buffer.
 */
#include "app/CommandLine.h"

#include "platform/TextConv.h"

namespace App {

std::vector<std::u16string> WideArguments(int argc, const char* const* argv) {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) {
        std::u16string wide;
        int needed = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
        // The length counts the terminator: "ab" needs 3 and is trimmed to 2. Empty text (1) and a
        // failed conversion (0) both leave an empty entry.
        if (needed > 1) {
            wide.resize(static_cast<std::size_t>(needed));
            MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, wide.data(), needed);
            wide.resize(static_cast<std::size_t>(needed - 1));
        }
        arguments.push_back(std::move(wide));
    }
    return arguments;
}

}  // namespace App
