// Which site a cookie-login request comes from, and the attributes of the
// "SID" cookie that follow from where the login came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/HttpApi.h"

namespace Auth {

// The Set-Cookie value of a login: "SID=<id>" with HttpOnly and
// SameSite=Lax always, and Secure when the login came over https, so the
// browser never sends that credential in clear to the http port of the same
// host (cookies ignore ports).
std::string LoginCookie(const std::string& id, bool https);

// What a request says about the page that sent it; a header not sent is
// nullopt, one sent empty is an empty text.
struct CRequestSite {
    std::optional<std::string> m_FetchSite;  // Sec-Fetch-Site
    std::optional<std::string> m_Origin;     // Origin
    std::string m_Host;                      // the Host header
    bool m_Https = false;                    // the request came over TLS
};

// Empty when the request may come from this server's own pages; otherwise
// why not. A browser's Sec-Fetch-Site decides when it is sent (only
// "same-origin", and "none" for a user's own navigation, pass); without it
// an Origin must be this request's own scheme, host and port. A request with
// neither (curl, scripts) is no browser's cross-site form, and passes.
std::string CrossSiteReason(const CRequestSite& site);

// The above for a request record. Repeating either header makes it
// unreadable, and the request is taken as cross-site.
std::string CrossSiteReason(const HTTP_REQUEST& request);

// Answers a refused cross-site request: the trace, and 403 "Forbidden" with
// no body.
ULONG RefuseCrossSiteRequest(HANDLE requestQueue, const HTTP_REQUEST* request, const std::string& reason);

}  // namespace Auth
