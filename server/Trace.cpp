#include "server/Trace.h"

#include <cstdio>
#include <mutex>

#include "platform/TextConv.h"

namespace HTTPServer {

std::string ToUtf8(std::u16string_view text) {
    if (text.empty()) return {};
    int size = static_cast<int>(text.size());
    int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
    return out;
}

namespace {
std::mutex g_TraceLock;
}

void WriteTrace(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_TraceLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace HTTPServer
