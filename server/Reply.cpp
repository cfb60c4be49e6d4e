#include "server/Reply.h"
#include "server/Trace.h"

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

namespace {

HRESULT SendHeadWithLength(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, USHORT status,
                           std::string_view reason, ULONGLONG length) {
    const std::string contentLength = std::to_string(length);
    HTTP_KNOWN_HEADER& header = response.Headers.KnownHeaders[HttpHeaderContentLength];
    const HTTP_KNOWN_HEADER callers = header;
    response.StatusCode = status;
    response.pReason = reason.data();
    response.ReasonLength = static_cast<USHORT>(reason.size());
    SetKnownHeader(response, HttpHeaderContentLength, contentLength.c_str());
    // The handler's traces go out before its response does.
    AwaitOwnTraces();
    ULONG sent = 0;
    ULONG result = HttpSendHttpResponse(requestQueue, requestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, &response, nullptr,
                                        &sent, nullptr, 0, nullptr, nullptr);
    // The text was local to this call: the record must not point at it.
    header = callers;
    return HRESULT_FROM_WIN32(result);
}

}  // namespace

HRESULT SendHeadWithLength(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, ULONGLONG length) {
    return SendHeadWithLength(requestQueue, response, requestId, 200, "OK", length);
}

HRESULT SendPartialHeadWithLength(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId,
                                  ULONGLONG length) {
    return SendHeadWithLength(requestQueue, response, requestId, 206, "Partial Content", length);
}

HRESULT SendFileBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, HANDLE file) {
    return SendFileRangeBody(requestQueue, requestId, file, 0, HTTP_BYTE_RANGE_TO_EOF);
}

HRESULT SendFileRangeBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, HANDLE file, ULONGLONG offset,
                          ULONGLONG length) {
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = offset;
    chunk.FromFileHandle.ByteRange.Length.QuadPart = length;
    chunk.FromFileHandle.FileHandle = file;
    ULONG sent = 0;
    return HRESULT_FROM_WIN32(
        HttpSendResponseEntityBody(requestQueue, requestId, 0, 1, &chunk, &sent, nullptr, 0, nullptr, nullptr));
}

}  // namespace HTTPServer
