#include "auth/CookieSite.h"

#include "protocol/AsciiText.h"
#include "server/RequestHeaders.h"
#include "server/SendHelpers.h"
#include "server/Trace.h"
#include "server/TraceText.h"

namespace Auth {

namespace {

// "host[:port]" in lower case, without the scheme's default port, so that
// "localhost:80" and "LOCALHOST" name the same http origin.
std::string Authority(std::string_view authority, bool https) {
    std::string lower = Protocol::AsciiLower(Protocol::TrimWhiteSpace(authority));
    const std::string_view defaultPort = https ? ":443" : ":80";
    if (lower.ends_with(defaultPort)) lower.resize(lower.size() - defaultPort.size());
    return lower;
}

// The value of an unknown header, by case-insensitive name; nullopt when
// absent. repeated is set when it comes more than once.
std::optional<std::string> UnknownHeader(const HTTP_REQUEST& request, std::string_view name, bool& repeated) {
    std::optional<std::string> value;
    const HTTP_REQUEST_HEADERS& headers = request.Headers;
    for (USHORT i = 0; i < headers.UnknownHeaderCount; ++i) {
        const HTTP_UNKNOWN_HEADER& header = headers.pUnknownHeaders[i];
        if (header.pName == nullptr) continue;
        if (!Protocol::EqualsIgnoringAsciiCase(std::string_view(header.pName, header.NameLength), name)) continue;
        if (value) repeated = true;
        value = header.pRawValue == nullptr ? std::string() : std::string(header.pRawValue, header.RawValueLength);
    }
    return value;
}

}  // namespace

std::string LoginCookie(const std::string& id, bool https) {
    // HttpOnly keeps page scripts from reading the credential; Lax keeps other
    // sites' forms and scripts from sending it, while a link followed from
    // elsewhere still arrives logged in.
    return "SID=" + id + (https ? "; Secure" : "") + "; HttpOnly; SameSite=Lax";
}

std::string CrossSiteReason(const CRequestSite& site) {
    if (site.m_FetchSite) {
        const std::string fetchSite = Protocol::AsciiLower(Protocol::TrimWhiteSpace(*site.m_FetchSite));
        if (fetchSite == "same-origin" || fetchSite == "none") return {};
        return "Sec-Fetch-Site: " + *site.m_FetchSite;
    }
    if (!site.m_Origin) return {};
    const std::string origin = Protocol::AsciiLower(Protocol::TrimWhiteSpace(*site.m_Origin));
    const std::string_view scheme = site.m_Https ? "https://" : "http://";
    if (!site.m_Host.empty() && origin.starts_with(scheme) &&
        Authority(std::string_view(origin).substr(scheme.size()), site.m_Https) ==
            Authority(site.m_Host, site.m_Https)) {
        return {};
    }
    return "Origin: " + *site.m_Origin;
}

std::string CrossSiteReason(const HTTP_REQUEST& request) {
    bool repeated = false;
    CRequestSite site;
    site.m_FetchSite = UnknownHeader(request, "Sec-Fetch-Site", repeated);
    site.m_Origin = UnknownHeader(request, "Origin", repeated);
    if (repeated) return "Sec-Fetch-Site or Origin sent more than once";
    site.m_Host = HTTPServer::KnownHeaderValue(&request, HttpHeaderHost);
    site.m_Https = request.pSslInfo != nullptr;
    return CrossSiteReason(site);
}

ULONG RefuseCrossSiteRequest(HANDLE requestQueue, const HTTP_REQUEST* request, const std::string& reason) {
    HTTPServer::Trace("Refusing a request from another site ({}) with 403\n", HTTPServer::PrintableText(reason));
    return static_cast<ULONG>(HTTPServer::SendStatus(requestQueue, request->RequestId, 403, "Forbidden"));
}

}  // namespace Auth
