// Writes one request into the application's buffer: the HTTP_REQUEST record
// at its start, then every array and string the record points to. This is the
// request's only copy; sizes are measured by the same code that writes.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/HttpApi.h"
#include "platform/http/RequestHead.h"

namespace Platform::Http {

// An https connection's facts for the request's HTTP_SSL_INFO.
struct CSslFacts {
    unsigned m_ServerKeyBits = 0;
    unsigned m_CipherBits = 0;
    ULONG m_Protocol = 0;  // SP_PROT_TLS1_2_SERVER or SP_PROT_TLS1_3_SERVER
    std::string_view m_Issuer;
    std::string_view m_Subject;
    // A SEC_CHANNEL_BINDINGS header and its application data; empty when
    // there is no certificate to bind to.
    std::string_view m_ChannelToken;
};

struct CRequestIdentity {
    HTTP_CONNECTION_ID m_ConnectionId = 0;
    HTTP_REQUEST_ID m_RequestId = 0;
    HTTP_URL_CONTEXT m_UrlContext = 0;
    const void* m_Remote = nullptr;  // a sockaddr
    std::size_t m_RemoteLength = 0;
    const void* m_Local = nullptr;
    std::size_t m_LocalLength = 0;
    const CSslFacts* m_Ssl = nullptr;  // null on http
    // A stream of an HTTP/2 connection: the record says so, and version 2.0.
    bool m_Http2 = false;
};

struct CRequestBody {
    const char* m_Bytes = nullptr;  // body bytes copied into the record (COPY_BODY)
    std::size_t m_Length = 0;
    bool m_More = false;  // body follows beyond the copied bytes
};

// The bytes the request needs.
std::size_t MeasureRequest(const CRequestHead& head, const char* base, const CRequestIdentity& identity,
                           const CRequestBody& body);

// Writes it; `buffer` is 8-byte aligned and holds MeasureRequest bytes.
// `base` is where the head's offsets start.
void WriteRequest(const CRequestHead& head, const char* base, const CRequestIdentity& identity,
                  const CRequestBody& body, void* buffer);

}  // namespace Platform::Http
