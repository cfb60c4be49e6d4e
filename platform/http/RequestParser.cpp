/*
 * Records an HTTP/1 request head as offsets from its first byte and turns away heads that break a
 * limit or a framing rule. Put hands bytes to Beast, which calls back in wire order: request line,
 * header fields, end of head, then body or chunks. A callback that refuses its input calls Fail,
 * which keeps the answer page and stops Beast; FailurePage later returns that page or maps Beast's
 * own error to one. Body bytes land in the current sink, and PendingFramingProblem judges chunk
 * framing that Beast has left unconsumed.
 */
#include "platform/http/RequestParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace http = boost::beast::http;

namespace {

// The header id of the record for a request header Beast recognised.
int KnownIdOf(http::field name, std::string_view text) {
    switch (name) {
        case http::field::cache_control:
            return HttpHeaderCacheControl;
        case http::field::connection:
            return HttpHeaderConnection;
        case http::field::date:
            return HttpHeaderDate;
        case http::field::keep_alive:
            return HttpHeaderKeepAlive;
        case http::field::pragma:
            return HttpHeaderPragma;
        case http::field::trailer:
            return HttpHeaderTrailer;
        case http::field::transfer_encoding:
            return HttpHeaderTransferEncoding;
        case http::field::upgrade:
            return HttpHeaderUpgrade;
        case http::field::via:
            return HttpHeaderVia;
        case http::field::warning:
            return HttpHeaderWarning;
        case http::field::allow:
            return HttpHeaderAllow;
        case http::field::content_length:
            return HttpHeaderContentLength;
        case http::field::content_type:
            return HttpHeaderContentType;
        case http::field::content_encoding:
            return HttpHeaderContentEncoding;
        case http::field::content_language:
            return HttpHeaderContentLanguage;
        case http::field::content_location:
            return HttpHeaderContentLocation;
        case http::field::content_md5:
            return HttpHeaderContentMd5;
        case http::field::content_range:
            return HttpHeaderContentRange;
        case http::field::expires:
            return HttpHeaderExpires;
        case http::field::last_modified:
            return HttpHeaderLastModified;
        case http::field::accept:
            return HttpHeaderAccept;
        case http::field::accept_charset:
            return HttpHeaderAcceptCharset;
        case http::field::accept_encoding:
            return HttpHeaderAcceptEncoding;
        case http::field::accept_language:
            return HttpHeaderAcceptLanguage;
        case http::field::authorization:
            return HttpHeaderAuthorization;
        case http::field::cookie:
            return HttpHeaderCookie;
        case http::field::expect:
            return HttpHeaderExpect;
        case http::field::from:
            return HttpHeaderFrom;
        case http::field::host:
            return HttpHeaderHost;
        case http::field::if_match:
            return HttpHeaderIfMatch;
        case http::field::if_modified_since:
            return HttpHeaderIfModifiedSince;
        case http::field::if_none_match:
            return HttpHeaderIfNoneMatch;
        case http::field::if_range:
            return HttpHeaderIfRange;
        case http::field::if_unmodified_since:
            return HttpHeaderIfUnmodifiedSince;
        case http::field::max_forwards:
            return HttpHeaderMaxForwards;
        case http::field::proxy_authorization:
            return HttpHeaderProxyAuthorization;
        case http::field::referer:
            return HttpHeaderReferer;
        case http::field::range:
            return HttpHeaderRange;
        case http::field::te:
            return HttpHeaderTe;
        case http::field::user_agent:
            return HttpHeaderUserAgent;
        default:
            // Translate is recognised by its spelling, in any case. Other names not listed above
            // give -1, which on_field_impl passes on to AddLine as the id.
            return EqualsNoCase(text, "translate") ? HttpHeaderTranslate : -1;
    }
}

// Strips spaces and tabs at both ends. Text made up of nothing else comes back empty, which
// CheckTransferCodings relies on to skip empty list elements.
std::string_view TrimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Transfer codings of a request: chunked exactly once and last, else the
// framing cannot be trusted (400). A coding name nobody registered, or one
// before chunked that this server does not undo, is 501: the application
// would otherwise get compressed bytes it never asked for.
EErrorPage CheckTransferCodings(std::string_view value) {
    static constexpr std::string_view kKnown[] = {"gzip", "x-gzip", "deflate", "compress", "x-compress"};
    bool chunked = false;
    bool chunkedNotLast = false;
    bool any = false;
    bool other = false;
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        // The last element has no comma, and npos + 1 would wrap to 0 and hand back the same text
        // for ever, so the rest is set to empty instead.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        // Parameters are cut off before the comparison: "gzip;x=1" is judged as "gzip".
        element = TrimOws(element.substr(0, element.find(';')));
        // Stray commas, as in ", chunked", are skipped. A value of nothing but commas leaves `any`
        // false and ends as a 400.
        if (element.empty()) continue;
        any = true;
        // Tested before the element itself is looked at, so a second "chunked" trips it just as
        // "chunked, gzip" does.
        if (chunked) chunkedNotLast = true;
        if (EqualsNoCase(element, "chunked")) {
            chunked = true;
            continue;
        }
        if (std::none_of(std::begin(kKnown), std::end(kKnown),
                         [&](std::string_view known) { return EqualsNoCase(known, element); }))
            return EErrorPage::NotImplemented;
        // Not refused yet, because bad framing takes precedence over a known coding that is not
        // undone here.
        other = true;
    }
    // "gzip" alone and "chunked, gzip" stop here with 400, while "gzip, chunked" passes on to the
    // 501 below.
    if (!any || !chunked || chunkedNotLast) return EErrorPage::BadRequest;
    if (other) return EErrorPage::NotImplemented;
    return EErrorPage::None;
}

// Compares whole comma-separated elements in any case: "keep-alive, Close" holds the token
// "close", but "closed" does not.
bool ListHasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        if (EqualsNoCase(TrimOws(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

int KnownRequestHeaderId(std::string_view name) {
    return KnownIdOf(http::string_to_field(name), name);
}

CRequestParser::CRequestParser(CRequestHead& head, const CHttpSettings& settings) : m_Head(head), m_Settings(settings) {
    // With eager off, Beast returns after one structured element, such as the head or a chunk
    // header, even if bytes remain. The caller has to call Put again with the rest.
    eager(false);
    // Lifts Beast's built-in body limit, which would otherwise fail a large upload inside the
    // parser.
    body_limit(boost::none);
    header_limit(static_cast<std::uint32_t>(settings.m_MaxHeadBytes));
}

std::size_t CRequestParser::Put(const char* base, const char* data, std::size_t size, boost::system::error_code& ec) {
    // Both bounds must be set before put, since the callbacks run inside it and use them to make
    // offsets and to tell whether a value lies in this buffer.
    m_Base = base;
    m_End = data + size;
    return put(boost::asio::const_buffer(data, size), ec);
}

void CRequestParser::Fail(EErrorPage page, boost::beast::error_code& ec) {
    // The error code merely makes Beast stop. FailurePage looks at m_Failure first, so bad_value
    // is not taken for a header problem.
    m_Failure = page;
    ec = http::error::bad_value;
}

void CRequestParser::on_request_impl(http::verb, boost::beast::string_view methodText, boost::beast::string_view target,
                                     int version, boost::beast::error_code& ec) {
    if (methodText.size() > 255) return Fail(EErrorPage::InvalidVerb, ec);
    // The smaller of the two limits applies, and a target exactly at the limit still passes.
    if (target.size() > std::min<std::size_t>(m_Settings.m_MaxFieldBytes, kMaxValueLength))
        return Fail(EErrorPage::UrlTooLong, ec);
    // Offsets stay valid if the buffer is moved later. For "GET /a HTTP/1.1" at the base, the
    // method is offset 0, length 3, and the target is offset 4, length 2.
    m_Head.m_Method = static_cast<std::uint32_t>(methodText.data() - m_Base);
    m_Head.m_MethodLength = static_cast<std::uint32_t>(methodText.size());
    m_Head.m_Target = static_cast<std::uint32_t>(target.data() - m_Base);
    m_Head.m_TargetLength = static_cast<std::uint32_t>(target.size());
    m_Head.m_Version = version;
    m_Head.m_Verb = VerbFromMethod(methodText);
    // Beast gives the version as 10 or 11. HTTP/1.0 starts out as closing, and no later callback
    // clears the flag, even for a keep-alive token.
    m_Head.m_CloseRequested = version < 11;
}

void CRequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                   boost::beast::string_view value, boost::beast::error_code& ec) {
    // Beast joins folded lines in a buffer of its own; a value outside ours,
    // or a line break between the colon and the value, is obs-fold, which
    // could hide a header from one reader and not another.
    const char* afterName = nameText.data() + nameText.size();
    // The value may point into another buffer, where the built-in < on pointers gives no
    // dependable order; std::less does.
    std::less<const char*> before;
    if (before(value.data(), m_Base) || before(m_End, value.data() + value.size()) || before(value.data(), afterName))
        return Fail(EErrorPage::InvalidHeader, ec);
    // The checks above put the value after the name in our buffer, so this walks just the colon
    // and the spacing between them.
    for (const char* p = afterName; p < value.data(); ++p)
        if (*p == '\r' || *p == '\n') return Fail(EErrorPage::InvalidHeader, ec);
    // Measured from the first byte of the name to the last of the value, colon and spacing
    // included: "Host: a" counts as 7.
    if (static_cast<std::size_t>(value.data() + value.size() - nameText.data()) > m_Settings.m_MaxFieldBytes)
        return Fail(EErrorPage::RequestTooLong, ec);
    if (m_InTrailers) return;  // trailers are checked and dropped
    // Counted before any line is dropped below, so repeated Content-Length lines use up the
    // allowance too. Trailers have already returned and do not count.
    if (++m_FieldLines > m_Settings.m_MaxHeaderLines) return Fail(EErrorPage::RequestTooLong, ec);

    int id = KnownIdOf(name, nameText);
    switch (id) {
        case HttpHeaderHost:
            // A second Host line is refused even if it repeats the first, so the request cannot
            // name two hosts.
            if (m_Head.Known(HttpHeaderHost).m_Count != 0) return Fail(EErrorPage::InvalidHostname, ec);
            break;
        case HttpHeaderContentLength:
            // Beast has checked that repeated lines agree; one copy is enough.
            if (m_Head.Known(HttpHeaderContentLength).m_Count != 0) return;
            break;
        case HttpHeaderTransferEncoding:
            if (EErrorPage page = CheckTransferCodings(value); page != EErrorPage::None) return Fail(page, ec);
            break;
        case HttpHeaderExpect:
            // The version is known by now because Beast reports the request line before any field.
            // An HTTP/1.0 request does not set the flag, though its line is still recorded.
            if (m_Head.m_Version >= 11 && ListHasToken(value, "100-continue")) m_Head.m_Expect100 = true;
            break;
        case HttpHeaderConnection:
            if (ListHasToken(value, "close")) m_Head.m_CloseRequested = true;
            break;
        default:
            break;
    }
    if (!m_Head.AddLine(id, nameText, value, m_Base)) return Fail(EErrorPage::RequestTooLong, ec);
}

void CRequestParser::on_header_impl(boost::beast::error_code& ec) {
    // Fields that arrive after this point are trailers, and on_field_impl stops recording them.
    m_InTrailers = true;
    if (!m_Head.GroupUnknown(m_Base)) return Fail(EErrorPage::RequestTooLong, ec);
    m_Head.m_Chunked = chunked();
    // A length is recorded only for a body that is not chunked, since chunk framing marks its own
    // end. The separate flag keeps "Content-Length: 0" apart from no length at all.
    if (auto length = content_length(); length && !m_Head.m_Chunked) {
        m_Head.m_HasContentLength = true;
        m_Head.m_ContentLength = *length;
    }
}

// Returns how much Beast may count as consumed. With no sink everything is dropped as if taken; a
// full sink takes 0 and leaves the bytes with the caller. With capacity 10, 8 used and 5 offered,
// 2 are taken.
std::size_t CRequestParser::TakeBody(boost::beast::string_view body) {
    if (m_Sink == nullptr) return body.size();
    std::size_t count = std::min(body.size(), m_SinkCapacity - m_SinkUsed);
    if (count != 0) std::memcpy(m_Sink + m_SinkUsed, body.data(), count);
    m_SinkUsed += count;
    return count;
}

std::size_t CRequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
    return TakeBody(body);
}

std::size_t CRequestParser::on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                               boost::beast::error_code&) {
    std::size_t taken = TakeBody(body);
    // Beast's `remain` includes the bytes offered now. With 100 remaining, 40 offered and 30
    // taken, 70 are still to come.
    m_ChunkLeft = remain - taken;
    return taken;
}

EErrorPage CRequestParser::PendingFramingProblem(const char* data, std::size_t size) const {
    // Inside chunk data a line feed is ordinary content, so the checks below would misjudge it.
    if (m_ChunkLeft != 0) return EErrorPage::None;
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return EErrorPage::BadRequest;
    // A size of zeros starts the trailers, which may be as long as a head.
    std::size_t at = size >= 2 && data[0] == '\r' && data[1] == '\n' ? 2 : 0;
    // The CRLF that closes the previous chunk may still lead the bytes, and `at` steps over it to
    // where the size begins.
    std::size_t digits = at;
    while (digits < size && data[digits] == '0') ++digits;
    // "0\r\n" is the last chunk, but "0A" is an ordinary size because a hex digit follows the
    // zeros. Zeros up to the end of the bytes are undecided and get the larger limit for now.
    bool last = digits > at && (digits == size || !std::isxdigit(static_cast<unsigned char>(data[digits])));
    if (size > (last ? m_Settings.m_MaxHeadBytes : kMaxChunkLine)) return EErrorPage::RequestTooLong;
    return EErrorPage::None;
}

EErrorPage CRequestParser::FailurePage(const boost::system::error_code& ec, std::string_view head) const {
    // A page chosen by a callback wins, because the code that came with it says nothing about the
    // reason.
    if (m_Failure != EErrorPage::None) return m_Failure;
    if (ec == http::error::bad_method) return EErrorPage::InvalidVerb;
    if (ec == http::error::bad_target) return EErrorPage::InvalidUrl;
    if (ec == http::error::header_limit) return EErrorPage::RequestTooLong;
    if (ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_line_ending ||
        ec == http::error::bad_obs_fold)
        return EErrorPage::InvalidHeader;
    if (ec == http::error::bad_version) {
        // A well-formed version Beast does not speak: 2.0 and above get 505.
        std::size_t end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        std::size_t space = line.rfind(' ');
        std::string_view version = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        // "GET / HTTP/2.0" yields the 8 characters "HTTP/2.0" and a 505. "HTTP/1.2" fails the test
        // on the major digit and falls through to 400.
        if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '2' && version[5] <= '9' &&
            version[6] == '.' && version[7] >= '0' && version[7] <= '9')
            return EErrorPage::VersionNotSupported;
    }
    return EErrorPage::BadRequest;
}

}  // namespace Platform::Http
