/*
 * Turns an HTTP_RESPONSE into the bytes of its head and its data chunks into a list of body
 * pieces. ResolveChunks validates the chunks and adds up their length; that total is the figure
 * AppendResponseHead expects as bodyLength for a response given whole. AppendResponseHead runs in
 * two phases: it first checks every field and settles framing and connection closing, then writes.
 * Each error return comes before the first append, so a rejected response leaves the output string
 * as it was. The decisions the sender needs afterwards travel in CResponsePlan.
 */
#include "platform/http/ResponseHead.h"

#include <sys/stat.h>

#include <cstdio>

#include <string_view>

#include "platform/core/Handle.h"
#include "platform/http/DateHeader.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace {

// Indexed by the known-header id, so the order here must match the ids of the response headers; a
// swapped pair would send values under the wrong names.
constexpr std::string_view kResponseHeaderNames[HttpHeaderResponseMaximum] = {"Cache-Control",
                                                                              "Connection",
                                                                              "Date",
                                                                              "Keep-Alive",
                                                                              "Pragma",
                                                                              "Trailer",
                                                                              "Transfer-Encoding",
                                                                              "Upgrade",
                                                                              "Via",
                                                                              "Warning",
                                                                              "Allow",
                                                                              "Content-Length",
                                                                              "Content-Type",
                                                                              "Content-Encoding",
                                                                              "Content-Language",
                                                                              "Content-Location",
                                                                              "Content-MD5",
                                                                              "Content-Range",
                                                                              "Expires",
                                                                              "Last-Modified",
                                                                              "Accept-Ranges",
                                                                              "Age",
                                                                              "ETag",
                                                                              "Location",
                                                                              "Proxy-Authenticate",
                                                                              "Retry-After",
                                                                              "Server",
                                                                              "Set-Cookie",
                                                                              "Vary",
                                                                              "WWW-Authenticate"};

// The characters HTTP allows in a token. Space, colon and control characters are refused, since
// they would break the name away from its value. The explicit ranges keep the answer independent
// of the locale.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A null pointer passes only together with length 0; the length test comes first so that the
// pointer is not read for an absent value.
bool TextOk(const char* text, std::size_t length) {
    return length == 0 || (text != nullptr && IsSafeFieldText(text, length));
}

// Gives a view into the caller's buffer, not a copy. With length 0 the pointer is ignored, so an
// absent header and an empty one look alike from here on.
std::string_view ValueOf(const HTTP_KNOWN_HEADER& header) {
    return header.RawValueLength == 0 ? std::string_view() : std::string_view(header.pRawValue, header.RawValueLength);
}

// Looks for "close" as a whole element of a comma-separated list. For "upgrade, close" the comma
// is at 7, so 8 characters are dropped and " close" is left, which matches once its blank is
// trimmed.
bool ListHasClose(std::string_view value) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // Without a comma, find gives npos and substr takes the whole rest, so the last element
        // needs no separate case.
        std::string_view element = value.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
        if (EqualsNoCase(element, "close")) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Accepts decimal digits only, with spaces around them; a sign or an inner blank fails. On failure
// the output may already be changed: "12x" leaves 12 in it, so callers must not use it then.
bool ParseLength(std::string_view text, std::uint64_t& value) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit maximum of
    // 18446744073709551615, so the multiplication below cannot overflow.
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

// CR or LF inside a value would end its header line early and let the rest be read as further
// headers. Length 0 gives true without touching the pointer.
bool IsSafeFieldText(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
    return true;
}

// Pieces borrow the caller's memory and carry the descriptor number, so both must stay valid until
// the body is sent. After an error the outputs hold only what preceded the bad chunk and are not
// to be used.
DWORD ResolveChunks(const HTTP_DATA_CHUNK* chunks, USHORT count, std::vector<CBodyPiece>& pieces,
                    std::uint64_t& total) {
    pieces.clear();
    total = 0;
    if (count != 0 && chunks == nullptr) return ERROR_INVALID_PARAMETER;
    for (USHORT i = 0; i < count; ++i) {
        const HTTP_DATA_CHUNK& chunk = chunks[i];
        CBodyPiece piece;
        if (chunk.DataChunkType == HttpDataChunkFromMemory) {
            // Tested before the pointer, so an empty memory chunk may carry null. Empty chunks
            // yield no piece, which means every piece has at least one byte.
            if (chunk.FromMemory.BufferLength == 0) continue;
            if (chunk.FromMemory.pBuffer == nullptr) return ERROR_INVALID_PARAMETER;
            piece.m_Bytes = static_cast<const char*>(chunk.FromMemory.pBuffer);
            piece.m_Length = chunk.FromMemory.BufferLength;
        } else if (chunk.DataChunkType == HttpDataChunkFromFileHandle) {
            int fd = FdFromHandle(chunk.FromFileHandle.FileHandle);
            struct stat status {};
            // Only a regular file has a size that ranges can be measured against; pipes, sockets
            // and directories are refused.
            if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return ERROR_INVALID_PARAMETER;
            auto size = static_cast<std::uint64_t>(status.st_size);
            std::uint64_t offset = chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart;
            std::uint64_t length = chunk.FromFileHandle.ByteRange.Length.QuadPart;
            // Must precede the subtractions below: with an offset beyond the size, the unsigned
            // size - offset would wrap to a huge number.
            if (offset > size) return ERROR_INVALID_PARAMETER;
            if (length == HTTP_BYTE_RANGE_TO_EOF) length = size - offset;
            // Compared as a remainder because offset + length could overflow. With size 100 and
            // offset 40, "to EOF" becomes 60, and an explicit length of 61 is refused.
            if (length > size - offset) return ERROR_INVALID_PARAMETER;
            if (length == 0) continue;
            piece.m_Fd = fd;
            piece.m_Offset = offset;
            piece.m_Length = length;
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        total += piece.m_Length;
        pieces.push_back(piece);
    }
    return NO_ERROR;
}

DWORD AppendResponseHead(const HTTP_RESPONSE& response, ULONG flags, const CRequestFacts& request, bool complete,
                         std::uint64_t bodyLength, std::string& out, CResponsePlan& plan) {
    // Reset before any check, so a reused plan carries nothing over from an earlier response, even
    // on failure.
    plan = CResponsePlan{};
    USHORT status = response.StatusCode;
    // Three digits exactly, which the digit arithmetic for the status line relies on.
    if (status < 100 || status > 999) return ERROR_INVALID_PARAMETER;
    if (!TextOk(response.pReason, response.ReasonLength)) return ERROR_INVALID_PARAMETER;
    const HTTP_RESPONSE_HEADERS& headers = response.Headers;
    for (const HTTP_KNOWN_HEADER& header : headers.KnownHeaders)
        if (!TextOk(header.pRawValue, header.RawValueLength)) return ERROR_INVALID_PARAMETER;
    if (headers.UnknownHeaderCount != 0 && headers.pUnknownHeaders == nullptr) return ERROR_INVALID_PARAMETER;
    for (USHORT i = 0; i < headers.UnknownHeaderCount; ++i) {
        const HTTP_UNKNOWN_HEADER& header = headers.pUnknownHeaders[i];
        if (header.NameLength == 0 || header.pName == nullptr) return ERROR_INVALID_PARAMETER;
        for (USHORT c = 0; c < header.NameLength; ++c)
            if (!IsTokenChar(header.pName[c])) return ERROR_INVALID_PARAMETER;
        if (!TextOk(header.pRawValue, header.RawValueLength)) return ERROR_INVALID_PARAMETER;
    }

    // 1xx, 204 and 304 never have a body. HEAD is kept apart: it sends none either, but its head
    // may still state the length a GET would have.
    bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    plan.m_SendBody = bodyAllowed && !request.m_IsHead;
    std::string_view appLength = ValueOf(headers.KnownHeaders[HttpHeaderContentLength]);
    bool appChunked = headers.KnownHeaders[HttpHeaderTransferEncoding].RawValueLength != 0;

    // Content-Length: computed for a response given whole; the application's
    // for one that goes on in later calls, and for HEAD (which has no body to
    // count); none where the application frames the body itself.
    bool emitLength = false;
    std::uint64_t length = 0;
    bool closeDelimited = false;
    // Left empty on purpose of the case: with the application's own Transfer-Encoding no
    // Content-Length goes out, not even one the application supplied.
    if (appChunked) {
    } else if (complete && bodyAllowed) {
        emitLength = true;
        length = bodyLength;
        // For HEAD a length from the application replaces the computed one: no chunks but "500"
        // announces 500, not 0.
        if (request.m_IsHead && !appLength.empty() && !ParseLength(appLength, length)) return ERROR_INVALID_PARAMETER;
    } else if (!appLength.empty()) {
        if (!ParseLength(appLength, length)) return ERROR_INVALID_PARAMETER;
        emitLength = true;
    } else if (!complete && plan.m_SendBody) {
        // With neither a length nor a transfer encoding, only the end of the connection can tell
        // the client where the body stops.
        closeDelimited = true;
    }
    // Recorded only when more body follows in later calls, so that the announced length is known
    // beyond this one.
    if (emitLength && !complete && plan.m_SendBody) {
        plan.m_HasLength = true;
        plan.m_Length = length;
    }
    plan.m_Close = request.m_MustClose || request.m_Version < 11 || closeDelimited ||
                   (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0 ||
                   ListHasClose(ValueOf(headers.KnownHeaders[HttpHeaderConnection]));

    out.append("HTTP/1.1 ");
    // For 404: 404 / 100 is 4, 404 / 10 % 10 is 0 and 404 % 10 is 4. The space after the code is
    // written even when the reason is empty.
    char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10), ' '};
    out.append(code, 4);
    if (response.ReasonLength != 0) out.append(response.pReason, response.ReasonLength);
    out.append("\r\n");
    char number[24];
    for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
        std::string_view value = ValueOf(headers.KnownHeaders[id]);
        if (id == HttpHeaderConnection) {
            // A closing connection replaces the application's whole value, so "upgrade, close"
            // goes out as plain "close".
            if (plan.m_Close)
                AppendHeader(out, "Connection", "close");
            else if (!value.empty())
                AppendHeader(out, kResponseHeaderNames[id], value);
            continue;
        }
        if (id == HttpHeaderContentLength) {
            if (emitLength) {
                // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
                int size = std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(length));
                AppendHeader(out, "Content-Length", std::string_view(number, static_cast<std::size_t>(size)));
            }
            continue;
        }
        if (value.empty()) continue;
        AppendHeader(out, kResponseHeaderNames[id], value);
    }
    if (headers.KnownHeaders[HttpHeaderServer].RawValueLength == 0) AppendHeader(out, "Server", kServerToken);
    for (USHORT i = 0; i < headers.UnknownHeaderCount; ++i) {
        const HTTP_UNKNOWN_HEADER& header = headers.pUnknownHeaders[i];
        // Unlike known headers, an unknown one with an empty value is still sent, as its name and
        // nothing after the colon.
        AppendHeader(out, std::string_view(header.pName, header.NameLength),
                     header.RawValueLength == 0 ? std::string_view()
                                                : std::string_view(header.pRawValue, header.RawValueLength));
    }
    if (headers.KnownHeaders[HttpHeaderDate].RawValueLength == 0) {
        out.append("Date: ");
        AppendDateHeader(out);
        out.append("\r\n");
    }
    out.append("\r\n");
    return NO_ERROR;
}

}  // namespace Platform::Http
