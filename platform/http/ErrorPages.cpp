/*
 * Writes a complete HTTP error response to the end of the caller's buffer. AppendErrorPage gets
 * the texts for a page from TextOf, builds the HTML body, then appends the status line, the
 * headers and that body. The response announces that the connection closes, but closing it is left
 * to the caller.
 */
#include "platform/http/ErrorPages.h"

#include <string_view>

#include "platform/http/DateHeader.h"

namespace Platform::Http {

// The extern declaration in the header gives this const array external linkage; without that
// include it would be local to this source.
const char kServerToken[] = "Tessaloom-HTTPAPI/2.0";

namespace {

// The views point at string literals, so a CPageText can be returned by value and outlive TextOf.
// Title and status line are separate because they can differ: 414 has "Request URL Too Long" and
// "URI Too Long".
struct CPageText {
    std::string_view m_StatusLine;  // code and reason
    std::string_view m_Title;
    std::string_view m_Heading;
    std::string_view m_Code;
    std::string_view m_Message;
};

CPageText TextOf(EErrorPage page) {
    switch (page) {
        case EErrorPage::InvalidHostname:
            return {"400 Bad Request", "Bad Request", "Bad Request - Invalid Hostname", "400",
                    "The request hostname is invalid."};
        case EErrorPage::InvalidVerb:
            return {"400 Bad Request", "Bad Request", "Bad Request - Invalid Verb", "400",
                    "The request verb is invalid."};
        case EErrorPage::InvalidUrl:
            return {"400 Bad Request", "Bad Request", "Bad Request - Invalid URL", "400",
                    "The request URL is invalid."};
        case EErrorPage::InvalidHeader:
            return {"400 Bad Request", "Bad Request", "Bad Request - Invalid Header", "400",
                    "The request has an invalid header name."};
        case EErrorPage::RequestTooLong:
            return {"400 Bad Request", "Bad Request", "Bad Request - Request Too Long", "400",
                    "The size of the request headers is too long."};
        case EErrorPage::NotFound:
            return {"404 Not Found", "Not Found", "Not Found", "404", "The requested resource is not found."};
        case EErrorPage::UrlTooLong:
            return {"414 URI Too Long", "Request URL Too Long", "Request URL Too Long", "414",
                    "The request URL is too long."};
        case EErrorPage::NotImplemented:
            return {"501 Not Implemented", "Not Implemented", "Not Implemented", "501",
                    "The request transfer encoding type is not supported."};
        case EErrorPage::ServiceUnavailable:
            return {"503 Service Unavailable", "Service Unavailable", "Service Unavailable", "503",
                    "The service is unavailable."};
        case EErrorPage::VersionNotSupported:
            return {"505 HTTP Version Not Supported", "Version Not Supported", "Version Not Supported", "505",
                    "The HTTP version is not supported."};
        // None and unknown values share the general 400 text, so there is a page for whatever
        // value comes in.
        case EErrorPage::None:
        case EErrorPage::BadRequest:
        default:
            return {"400 Bad Request", "Bad Request", "Bad Request", "400", "The request is badly formed."};
    }
}

}  // namespace

void AppendErrorPage(EErrorPage page, std::string& out) {
    CPageText text = TextOf(page);
    // Built apart from `out` because Content-Length comes before the body and needs its final
    // size.
    std::string body;
    body.reserve(360);
    body.append("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\"\"http://www.w3.org/TR/html4/strict.dtd\">\r\n");
    body.append("<HTML><HEAD><TITLE>").append(text.m_Title).append("</TITLE>\r\n");
    body.append("<META HTTP-EQUIV=\"Content-Type\" Content=\"text/html; charset=us-ascii\"></HEAD>\r\n");
    body.append("<BODY><h2>").append(text.m_Heading).append("</h2>\r\n");
    body.append("<hr><p>HTTP Error ").append(text.m_Code).append(". ").append(text.m_Message).append("</p>\r\n");
    body.append("</BODY></HTML>\r\n");

    out.append("HTTP/1.1 ").append(text.m_StatusLine).append("\r\n");
    out.append("Content-Type: text/html; charset=us-ascii\r\n");
    out.append("Server: ").append(kServerToken).append("\r\n");
    out.append("Date: ");
    // Adds only the value, so the header name and the line end are written around it.
    AppendDateHeader(out);
    out.append("\r\n");
    out.append("Connection: close\r\n");
    // The texts are plain ASCII, so size() is the byte count on the wire. The second line break
    // ends the headers.
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    out.append(body);
}

}  // namespace Platform::Http
