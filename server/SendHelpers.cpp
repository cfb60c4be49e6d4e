/*
 * Fills in the response record, waits until the calling thread's traces are out, then sends it
 * with one blocking call. SendStatus runs through SendResponse with a record of its own. Header
 * and reason text is stored by pointer, so it stays owned by the caller.
 */
#include "server/SendHelpers.h"
#include "server/Trace.h"

#include <cstring>

namespace HTTPServer {

void SetKnownHeader(HTTP_RESPONSE& response, HTTP_HEADER_ID id, PCSTR value) {
    response.Headers.KnownHeaders[id].pRawValue = value;
    // The length field is a USHORT, so the text must be NUL-terminated and at most 65535 bytes
    // long.
    response.Headers.KnownHeaders[id].RawValueLength = static_cast<USHORT>(std::strlen(value));
}

HRESULT SendResponse(HANDLE requestQueue, HTTP_RESPONSE* response, HTTP_REQUEST_ID requestId, USHORT status,
                     PCSTR reason, PCSTR contentType, const void* entity, ULONG length) {
    response->StatusCode = status;
    response->pReason = reason;
    response->ReasonLength = static_cast<USHORT>(std::strlen(reason));

    // Lives until the send returns: the layer copies what it needs before then.
    HTTP_DATA_CHUNK chunk{};
    // Without an entity the content type is ignored, and chunks the caller put in the record go
    // out as they are.
    if (entity != nullptr && length != 0) {
        if (contentType != nullptr) SetKnownHeader(*response, HttpHeaderContentType, contentType);
        chunk.DataChunkType = HttpDataChunkFromMemory;
        chunk.FromMemory.pBuffer = const_cast<void*>(entity);
        chunk.FromMemory.BufferLength = length;
        response->EntityChunkCount = 1;
        response->pEntityChunks = &chunk;
    }

    // The handler's traces go out before its response does.
    AwaitOwnTraces();
    ULONG bytesSent = 0;
    ULONG result =
        HttpSendHttpResponse(requestQueue, requestId, 0, response, nullptr, &bytesSent, nullptr, 0, nullptr, nullptr);
    // The chunk dies with this call, so a record the caller keeps must not go on pointing at it.
    if (response->pEntityChunks == &chunk) {
        response->EntityChunkCount = 0;
        response->pEntityChunks = nullptr;
    }
    return HRESULT_FROM_WIN32(result);
}

HRESULT SendStatus(HANDLE requestQueue, HTTP_REQUEST_ID requestId, USHORT status, PCSTR reason, PCSTR contentType,
                   const void* entity, ULONG length) {
    HTTP_RESPONSE response{};
    return SendResponse(requestQueue, &response, requestId, status, reason, contentType, entity, length);
}

}  // namespace HTTPServer
