#include "auth/CookieRedirect.h"

#include <string_view>

#include "platform/TextConv.h"

bool CookieLoginLocation(const HTTP_COOKED_URL& url, std::string& location) {
    if (url.pFullUrl == nullptr) return false;
    std::u16string_view full(url.pFullUrl, url.FullUrlLength / sizeof(char16_t));
    if (url.pQueryString != nullptr && url.pQueryString >= url.pFullUrl) {
        full = full.substr(0, static_cast<std::size_t>(url.pQueryString - url.pFullUrl));
    }
    std::u16string text(full);
    text += u"?cookie";
    int size = static_cast<int>(text.size());
    int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return false;
    location.assign(static_cast<std::size_t>(needed), '\0');
    return WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), size, location.data(), needed, nullptr, nullptr) ==
           needed;
}
