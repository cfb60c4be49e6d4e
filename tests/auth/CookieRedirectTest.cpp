#include <gtest/gtest.h>

#include <string>

#include "auth/CookieRedirect.h"

namespace {

// The cooked URL as the HTTP layer lays it out: four pointers into one string.
struct CCookedUrl {
    std::u16string m_Text;
    HTTP_COOKED_URL m_Url{};

    CCookedUrl(std::u16string text, std::size_t hostAt, std::size_t pathAt) : m_Text(std::move(text)) {
        m_Url.pFullUrl = m_Text.c_str();
        m_Url.FullUrlLength = static_cast<USHORT>(m_Text.size() * 2);
        m_Url.pHost = m_Text.c_str() + hostAt;
        m_Url.pAbsPath = m_Text.c_str() + pathAt;
        std::size_t query = m_Text.find(u'?');
        if (query != std::u16string::npos) {
            m_Url.pQueryString = m_Text.c_str() + query;
            m_Url.QueryStringLength = static_cast<USHORT>((m_Text.size() - query) * 2);
        }
    }
};

}  // namespace

TEST(CookieRedirect, LocationIsTheSamePathWithTheLoginQuery) {
    struct Case {
        std::u16string url;
        std::string location;
    };
    const Case cases[] = {
        {u"http://localhost:8080/?cookie_homepage", "http://localhost:8080/?cookie"},
        {u"http://localhost:8080/app/sub/?cookie_homepage", "http://localhost:8080/app/sub/?cookie"},
        {u"http://127.0.0.1:9/caf\u00E9/?cookie_homepage", "http://127.0.0.1:9/caf\xC3\xA9/?cookie"},
        {u"http://h:1/no-query", "http://h:1/no-query?cookie"},
    };
    for (const Case& c : cases) {
        CCookedUrl cooked(c.url, 7, c.url.find(u'/', 7));
        std::string location;
        ASSERT_TRUE(CookieLoginLocation(cooked.m_Url, location));
        EXPECT_EQ(location, c.location);
    }
    HTTP_COOKED_URL none{};
    std::string location;
    EXPECT_FALSE(CookieLoginLocation(none, location));
}
