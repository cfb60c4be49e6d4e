#include "server/WideText.h"

#include "platform/TextConv.h"

namespace HTTPServer {

std::string ToUtf8(std::u16string_view text) {
    if (text.empty()) return {};
    // One UTF-16 unit never needs more than three UTF-8 bytes, so one call
    // into a buffer of that size converts any text without asking first.
    int size = static_cast<int>(text.size());
    std::string out(text.size() * 3, '\0');
    int written =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<std::size_t>(written > 0 ? written : 0));
    return out;
}

}  // namespace HTTPServer
