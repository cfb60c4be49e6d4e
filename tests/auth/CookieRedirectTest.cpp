#include <gtest/gtest.h>

#include <string>

#include "auth/CookieRedirect.h"

namespace {

HTTP_REQUEST RequestFor(const std::string& target) {
    HTTP_REQUEST request{};
    request.pRawUrl = target.c_str();
    request.RawUrlLength = static_cast<USHORT>(target.size());
    return request;
}

}  // namespace

TEST(CookieRedirect, LocationIsTheRawPathOfTheTargetWithTheLoginQuery) {
    struct Case {
        std::string target;
        std::string location;
    };
    const Case cases[] = {
        {"/?cookie_homepage", "/?cookie"},
        {"/app/sub/?cookie_homepage", "/app/sub/?cookie"},
        {"/no-query", "/no-query?cookie"},
        // Escapes stay escapes: "%23" never becomes a fragment.
        {"/a%23b?cookie_homepage", "/a%23b?cookie"},
        {"/caf%C3%A9/?cookie_homepage", "/caf%C3%A9/?cookie"},
        {"/%2e%2e/x?cookie_homepage", "/%2e%2e/x?cookie"},
        {"/a;b=c/@:~!$&'()*+,?cookie_homepage", "/a;b=c/@:~!$&'()*+,?cookie"},
        // The host of an absolute-form target is dropped with its scheme.
        {"http://evil.example:8080/p/?cookie_homepage", "/p/?cookie"},
        {"HTTP://evil.example?cookie_homepage", "/?cookie"},
        {"http://evil.example", "/?cookie"},
        // Nothing that could name another host.
        {"//evil.example/x?cookie_homepage", "/.//evil.example/x?cookie"},
        {"///evil.example?cookie_homepage", "/.///evil.example?cookie"},
        {"/\\evil.example?cookie_homepage", "/%5Cevil.example?cookie"},
        {"/\\/evil.example?cookie_homepage", "/%5C/evil.example?cookie"},
        // Bytes a path may not hold are escaped, a stray "%" included.
        {"/caf\xC3\xA9?cookie_homepage", "/caf%C3%A9?cookie"},
        {"/a\"b<c>d`e{f}g|h^i?cookie_homepage", "/a%22b%3Cc%3Ed%60e%7Bf%7Dg%7Ch%5Ei?cookie"},
        {"/a%zzb%4?cookie_homepage", "/a%25zzb%254?cookie"},
        {"/a%4", "/a%254?cookie"},
        {std::string("/a\r\nSet-Cookie: x\0", 18), "/a%0D%0ASet-Cookie:%20x%00?cookie"},
        {"/a#frag?x", "/a?cookie"},
        // A target that is no path at all redirects to the root.
        {"*", "/?cookie"},
        {"example.com:80", "/?cookie"},
    };
    for (const Case& c : cases) {
        const HTTP_REQUEST request = RequestFor(c.target);
        std::string location;
        ASSERT_TRUE(Auth::CookieLoginLocation(request, location)) << c.target;
        EXPECT_EQ(location, c.location) << c.target;
    }
}

TEST(CookieRedirect, ARequestWithoutATargetHasNoLocation) {
    HTTP_REQUEST none{};
    std::string location = "kept";
    EXPECT_FALSE(Auth::CookieLoginLocation(none, location));
    EXPECT_EQ(location, "kept");
}
