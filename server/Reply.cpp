/*
 * Builds the replies of the pages on top of SendResponse, which sends a whole response in one
 * call. A file goes out in two steps instead: SendHeadWithLength sends the head and leaves the
 * response open, then SendFileBody sends the content and ends it. Overloads that take a record
 * keep the caller's headers on it; the others start from a zeroed one.
 */
#include "server/Reply.h"

namespace HTTPServer {

std::string DemoPageText(std::string_view body) {
    std::string page;
    // sizeof counts the terminating NUL, hence the - 1; reserving the full length first avoids
    // regrowing while appending.
    page.reserve(sizeof kPageHead - 1 + body.size());
    page.append(kPageHead, sizeof kPageHead - 1);
    page.append(body);
    return page;
}

HRESULT SendHtmlPage(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, std::string_view page) {
    // The page goes by length and needs no NUL. An empty page is sent without a body, and
    // SendResponse then sets no Content-Type either.
    return SendResponse(requestQueue, &response, requestId, 200, "OK", "text/html", page.data(),
                        static_cast<ULONG>(page.size()));
}

HRESULT SendHtmlPage(HANDLE requestQueue, HTTP_REQUEST_ID requestId, std::string_view page, PCSTR setCookie) {
    HTTP_RESPONSE response{};
    // The record keeps only the pointer, so the cookie text must stay valid until the send
    // returns.
    if (setCookie != nullptr) SetKnownHeader(response, HttpHeaderSetCookie, setCookie);
    return SendHtmlPage(requestQueue, response, requestId, page);
}

HRESULT SendStatus(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, USHORT status,
                   PCSTR reason) {
    return SendResponse(requestQueue, &response, requestId, status, reason, nullptr, nullptr, 0);
}

HRESULT SendInternalError(HANDLE requestQueue, HTTP_REQUEST_ID requestId) {
    HTTP_RESPONSE response{};
    return SendInternalError(requestQueue, response, requestId);
}

HRESULT SendInternalError(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId) {
    return SendStatus(requestQueue, response, requestId, 500, "Internal Server Error");
}

HRESULT SendHeadWithLength(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, ULONGLONG length) {
    // Named so that the text outlives the send: SetKnownHeader stores a pointer into it.
    const std::string contentLength = std::to_string(length);
    HTTP_KNOWN_HEADER& header = response.Headers.KnownHeaders[HttpHeaderContentLength];
    // A copy, not a reference, because the slot is overwritten before the send and put back
    // afterwards.
    const HTTP_KNOWN_HEADER callers = header;
    response.StatusCode = 200;
    response.pReason = "OK";
    response.ReasonLength = 2;
    SetKnownHeader(response, HttpHeaderContentLength, contentLength.c_str());
    ULONG sent = 0;
    // The flag tells the HTTP layer that body data follows; without it the response would end with
    // the head.
    ULONG result = HttpSendHttpResponse(requestQueue, requestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, &response, nullptr,
                                        &sent, nullptr, 0, nullptr, nullptr);
    // The text was local to this call: the record must not point at it.
    header = callers;
    return HRESULT_FROM_WIN32(result);
}

HRESULT SendFileBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, HANDLE file) {
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = 0;
    // Runs to the end of the file, so the length announced in the head has to match the file's
    // size.
    chunk.FromFileHandle.ByteRange.Length.QuadPart = HTTP_BYTE_RANGE_TO_EOF;
    chunk.FromFileHandle.FileHandle = file;
    ULONG sent = 0;
    // Flags of 0 mark this as the final part of the response.
    return HRESULT_FROM_WIN32(
        HttpSendResponseEntityBody(requestQueue, requestId, 0, 1, &chunk, &sent, nullptr, 0, nullptr, nullptr));
}

}  // namespace HTTPServer
