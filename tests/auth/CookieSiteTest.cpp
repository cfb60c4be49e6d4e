/*
 * Checks the attributes of the login cookie and the decision whether a request comes from another
 * site. CrossSiteReason returns an empty string for a request that may go on and a reason for one
 * that is refused. It is tested first on plain values in a CRequestSite, then on an HTTP_REQUEST
 * whose headers it has to read itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/CookieSite.h"

namespace {

constexpr std::nullopt_t kAbsent = std::nullopt;

// An absent header and an empty one are different cases: without an Origin the request passes,
// with an empty Origin it is refused. Hence the optionals.
struct CSiteCase {
    const char* m_Name;
    std::optional<std::string> m_FetchSite;
    std::optional<std::string> m_Origin;
    std::string m_Host;
    bool m_Https;
    bool m_Refused;
};

}  // namespace

TEST(CookieSite, TheLoginCookieIsSecureOnlyOverHttpsAndLaxAlways) {
    EXPECT_EQ(Auth::LoginCookie("0123", false), "SID=0123; HttpOnly; SameSite=Lax");
    EXPECT_EQ(Auth::LoginCookie("0123", true), "SID=0123; Secure; HttpOnly; SameSite=Lax");
}

TEST(CookieSite, CrossSiteRequestsAreToldFromThisServersOwn) {
    const std::vector<CSiteCase> cases{
        {"curl: neither header", kAbsent, kAbsent, "localhost:8080", false, false},
        {"same-origin", "same-origin", kAbsent, "localhost:8080", false, false},
        {"a user's own navigation", "none", kAbsent, "localhost:8080", false, false},
        {"cross-site", "cross-site", kAbsent, "localhost:8080", false, true},
        {"same-site is another origin", "same-site", kAbsent, "localhost:8080", false, true},
        {"Sec-Fetch-Site decides over Origin", "cross-site", "http://localhost:8080", "localhost:8080", false, true},
        {"an unknown Sec-Fetch-Site", "sideways", kAbsent, "localhost:8080", false, true},
        {"the request's own origin", kAbsent, "http://localhost:8080", "localhost:8080", false, false},
        {"letter case and default port", kAbsent, "HTTP://LocalHost", "localhost:80", false, false},
        {"https origin on https", kAbsent, "https://localhost:8443", "localhost:8443", true, false},
        {"another host", kAbsent, "http://evil.example", "localhost:8080", false, true},
        {"another port", kAbsent, "http://localhost:9090", "localhost:8080", false, true},
        {"http origin on https", kAbsent, "http://localhost:8443", "localhost:8443", true, true},
        {"an opaque origin", kAbsent, "null", "localhost:8080", false, true},
        {"an empty origin", kAbsent, "", "localhost:8080", false, true},
        {"an origin but no Host", kAbsent, "http://localhost:8080", "", false, true},
        {"a host name that only begins the same", kAbsent, "http://localhost:8080.evil", "localhost:8080", false, true},
    };
    for (const CSiteCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        Auth::CRequestSite site{c.m_FetchSite, c.m_Origin, c.m_Host, c.m_Https};
        EXPECT_EQ(!Auth::CrossSiteReason(site).empty(), c.m_Refused);
    }
}

TEST(CookieSite, TheRecordsHeadersAreReadByNameInAnyCaseAndARepeatIsRefused) {
    HTTP_REQUEST request{};
    static constexpr char kHost[] = "localhost:8080";
    // Header lengths leave out the terminating zero, so sizeof is reduced by one.
    request.Headers.KnownHeaders[HttpHeaderHost] = {static_cast<USHORT>(sizeof kHost - 1), kHost};
    HTTP_UNKNOWN_HEADER headers[2] = {
        {6, 21, "oRIGIN", "http://localhost:8080"},
        {6, 19, "Origin", "http://evil.example"},
    };
    request.Headers.pUnknownHeaders = headers;
    // The count decides how much of the array is seen: first the matching Origin alone, then both.
    request.Headers.UnknownHeaderCount = 1;
    EXPECT_EQ(Auth::CrossSiteReason(request), "");
    request.Headers.UnknownHeaderCount = 2;
    EXPECT_NE(Auth::CrossSiteReason(request), "");

    HTTP_SSL_INFO tls{};
    // A non-null pSslInfo marks the request as https, so the http Origin no longer matches.
    request.pSslInfo = &tls;  // the same Origin is another origin over https
    request.Headers.UnknownHeaderCount = 1;
    EXPECT_NE(Auth::CrossSiteReason(request), "");
}
