// The response conventions every handler follows: a zero-filled record, status
// and reason set together, known headers by index, at most one in-memory chunk.
// CServer's SendResponse/SendStatus members call these with m_RequestQueue;
// page code outside the server class calls them with the queue it was given.
#pragma once

#include "platform/HttpApi.h"

namespace HTTPServer {

// Sets status and reason; when entity is non-null and length non-zero, sets
// Content-Type and one memory chunk; then HttpSendHttpResponse with flags 0.
// Returns S_OK or the platform error OR 0x80070000.
HRESULT SendResponse(HANDLE requestQueue, HTTP_RESPONSE* response, HTTP_REQUEST_ID requestId, USHORT status,
                     PCSTR reason, PCSTR contentType, const void* entity, ULONG length);

// SendResponse with a fresh zero-filled record.
HRESULT SendStatus(HANDLE requestQueue, HTTP_REQUEST_ID requestId, USHORT status, PCSTR reason,
                   PCSTR contentType = nullptr, const void* entity = nullptr, ULONG length = 0);

// Sets one known response header; the text must outlive the send.
void SetKnownHeader(HTTP_RESPONSE& response, HTTP_HEADER_ID id, PCSTR value);

}  // namespace HTTPServer
