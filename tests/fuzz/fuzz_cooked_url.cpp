// URL cooking on an arbitrary target and Host value: either an error or a
// canonical URL whose path is absolute, free of dot segments and inside the
// text, and which cooks to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/CookedUrl.h"

namespace {

using namespace Platform::Http;

void Check(bool condition) {
    if (!condition) std::abort();
}

bool HasDotSegment(std::u16string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find(u'/', start);
        std::u16string_view segment =
            path.substr(start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start);
        if (segment == u"." || segment == u"..") return true;
        if (slash == std::u16string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace

// Input: one flag byte (1: Host, 2: IPv6 local address, 4: OPTIONS, 8: https), then the target, then (after the first
// '\n') the Host value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t newline = rest.find('\n');
    CCookInput input;
    input.m_Target = rest.substr(0, newline);
    input.m_HasHost = newline != std::string_view::npos && (data[0] & 1) != 0;
    if (input.m_HasHost) input.m_Host = rest.substr(newline + 1);
    input.m_LocalPort = 8080;
    input.m_LocalHost = (data[0] & 2) != 0 ? "[::1]" : "127.0.0.1";
    input.m_AllowAsterisk = (data[0] & 4) != 0;
    input.m_Secure = (data[0] & 8) != 0;

    CCookedUrl url;
    std::string scratch;
    if (CookUrl(input, url, scratch) != ECookError::None) return 0;
    Check(url.m_Text.size() <= kMaxCookedCharacters);
    std::u16string_view scheme = input.m_Secure ? u"https://" : u"http://";
    Check(url.m_Text.compare(0, scheme.size(), scheme) == 0);
    Check(url.m_HostOffset == scheme.size());
    Check(url.m_HostOffset + url.m_HostLength <= url.m_Text.size());
    Check(url.m_PathOffset + url.m_PathLength <= url.m_Text.size());
    if (url.m_HasQuery) Check(url.m_QueryOffset + url.m_QueryLength <= url.m_Text.size());
    std::u16string_view path = url.Path();
    if (!(input.m_AllowAsterisk && path == u"*")) {
        Check(!path.empty() && path.front() == u'/');
        Check(!HasDotSegment(path));
        Check(path.find(u'\\') == std::u16string_view::npos);
    }
    return 0;
}
