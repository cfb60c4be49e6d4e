// The layer's own answers to requests it cannot hand to an application:
// status line, headers and the small HTML page, after which it closes.
#pragma once

#include <string>

namespace Platform::Http {

enum class EErrorPage {
    None,
    BadRequest,       // 400 "The request is badly formed."
    InvalidHostname,  // 400
    InvalidVerb,      // 400
    InvalidUrl,       // 400
    InvalidHeader,    // 400
    RequestTooLong,   // 400, headers over the limits
    NotFound,         // 404, no prefix matches
    UrlTooLong,       // 414
    NotImplemented,   // 501, unknown transfer coding
    ServiceUnavailable,  // 503, queue full, not bound or shut down
    VersionNotSupported  // 505
};

// Appends the whole response (with "Connection: close") to `out`.
void AppendErrorPage(EErrorPage page, std::string& out);

// The Server header value the layer sends.
extern const char kServerToken[];

}  // namespace Platform::Http
