// The HTTP Server API (version 2) request-queue interface: URL prefixes, a
// request queue, synchronous receive of requests and bodies, send of responses.
// Every pointer inside a received HTTP_REQUEST points into the caller's buffer.
#pragma once

#include "platform/WinTypes.h"

struct sockaddr;

using HTTP_OPAQUE_ID = ULONGLONG;
using HTTP_REQUEST_ID = HTTP_OPAQUE_ID;
using HTTP_CONNECTION_ID = HTTP_OPAQUE_ID;
using HTTP_RAW_CONNECTION_ID = HTTP_OPAQUE_ID;
using HTTP_SERVER_SESSION_ID = HTTP_OPAQUE_ID;
using HTTP_URL_GROUP_ID = HTTP_OPAQUE_ID;
using HTTP_URL_CONTEXT = HTTP_OPAQUE_ID;
using PHTTP_SERVER_SESSION_ID = HTTP_SERVER_SESSION_ID*;
using PHTTP_URL_GROUP_ID = HTTP_URL_GROUP_ID*;

constexpr HTTP_OPAQUE_ID HTTP_NULL_ID = 0;

struct HTTPAPI_VERSION {
    USHORT HttpApiMajorVersion;
    USHORT HttpApiMinorVersion;
};
constexpr HTTPAPI_VERSION HTTPAPI_VERSION_2 = {2, 0};

constexpr ULONG HTTP_INITIALIZE_SERVER = 0x00000001;
constexpr ULONG HTTP_INITIALIZE_CONFIG = 0x00000002;

// HttpReceiveHttpRequest flags.
constexpr ULONG HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY = 0x00000001;
constexpr ULONG HTTP_RECEIVE_REQUEST_FLAG_FLUSH_BODY = 0x00000002;
// HttpReceiveRequestEntityBody flags.
constexpr ULONG HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER = 0x00000001;
// HTTP_REQUEST.Flags.
constexpr ULONG HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS = 0x00000001;
constexpr ULONG HTTP_REQUEST_FLAG_IP_ROUTED = 0x00000002;
constexpr ULONG HTTP_REQUEST_FLAG_HTTP2 = 0x00000004;
// HttpSendHttpResponse / HttpSendResponseEntityBody flags.
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_DISCONNECT = 0x00000001;
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_MORE_DATA = 0x00000002;
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA = 0x00000004;
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_ENABLE_NAGLING = 0x00000008;

constexpr ULONGLONG HTTP_BYTE_RANGE_TO_EOF = ~ULONGLONG{0};

enum HTTP_VERB {
    HttpVerbUnparsed,
    HttpVerbUnknown,
    HttpVerbInvalid,
    HttpVerbOPTIONS,
    HttpVerbGET,
    HttpVerbHEAD,
    HttpVerbPOST,
    HttpVerbPUT,
    HttpVerbDELETE,
    HttpVerbTRACE,
    HttpVerbCONNECT,
    HttpVerbTRACK,
    HttpVerbMOVE,
    HttpVerbCOPY,
    HttpVerbPROPFIND,
    HttpVerbPROPPATCH,
    HttpVerbMKCOL,
    HttpVerbLOCK,
    HttpVerbUNLOCK,
    HttpVerbSEARCH,
    HttpVerbMaximum
};

enum HTTP_HEADER_ID {
    HttpHeaderCacheControl = 0,
    HttpHeaderConnection = 1,
    HttpHeaderDate = 2,
    HttpHeaderKeepAlive = 3,
    HttpHeaderPragma = 4,
    HttpHeaderTrailer = 5,
    HttpHeaderTransferEncoding = 6,
    HttpHeaderUpgrade = 7,
    HttpHeaderVia = 8,
    HttpHeaderWarning = 9,
    HttpHeaderAllow = 10,
    HttpHeaderContentLength = 11,
    HttpHeaderContentType = 12,
    HttpHeaderContentEncoding = 13,
    HttpHeaderContentLanguage = 14,
    HttpHeaderContentLocation = 15,
    HttpHeaderContentMd5 = 16,
    HttpHeaderContentRange = 17,
    HttpHeaderExpires = 18,
    HttpHeaderLastModified = 19,

    HttpHeaderAccept = 20,
    HttpHeaderAcceptCharset = 21,
    HttpHeaderAcceptEncoding = 22,
    HttpHeaderAcceptLanguage = 23,
    HttpHeaderAuthorization = 24,
    HttpHeaderCookie = 25,
    HttpHeaderExpect = 26,
    HttpHeaderFrom = 27,
    HttpHeaderHost = 28,
    HttpHeaderIfMatch = 29,
    HttpHeaderIfModifiedSince = 30,
    HttpHeaderIfNoneMatch = 31,
    HttpHeaderIfRange = 32,
    HttpHeaderIfUnmodifiedSince = 33,
    HttpHeaderMaxForwards = 34,
    HttpHeaderProxyAuthorization = 35,
    HttpHeaderReferer = 36,
    HttpHeaderRange = 37,
    HttpHeaderTe = 38,
    HttpHeaderTranslate = 39,
    HttpHeaderUserAgent = 40,
    HttpHeaderRequestMaximum = 41,

    HttpHeaderAcceptRanges = 20,
    HttpHeaderAge = 21,
    HttpHeaderEtag = 22,
    HttpHeaderLocation = 23,
    HttpHeaderProxyAuthenticate = 24,
    HttpHeaderRetryAfter = 25,
    HttpHeaderServer = 26,
    HttpHeaderSetCookie = 27,
    HttpHeaderVary = 28,
    HttpHeaderWwwAuthenticate = 29,
    HttpHeaderResponseMaximum = 30,

    HttpHeaderMaximum = 41
};

struct HTTP_VERSION {
    USHORT MajorVersion;
    USHORT MinorVersion;
};

// Lengths are in bytes without the terminator (UTF-16: two per character).
// All four pointers point into one NUL-terminated string; pQueryString is null
// when the URL has no query, and otherwise begins with '?'.
struct HTTP_COOKED_URL {
    USHORT FullUrlLength;
    USHORT HostLength;
    USHORT AbsPathLength;
    USHORT QueryStringLength;
    PCWSTR pFullUrl;
    PCWSTR pHost;
    PCWSTR pAbsPath;
    PCWSTR pQueryString;
};

struct HTTP_TRANSPORT_ADDRESS {
    sockaddr* pRemoteAddress;
    sockaddr* pLocalAddress;
};

// An absent known header has RawValueLength 0. Values are also NUL-terminated.
struct HTTP_KNOWN_HEADER {
    USHORT RawValueLength;
    PCSTR pRawValue;
};

struct HTTP_UNKNOWN_HEADER {
    USHORT NameLength;
    USHORT RawValueLength;
    PCSTR pName;
    PCSTR pRawValue;
};

struct HTTP_REQUEST_HEADERS {
    USHORT UnknownHeaderCount;
    HTTP_UNKNOWN_HEADER* pUnknownHeaders;
    USHORT TrailerCount;
    HTTP_UNKNOWN_HEADER* pTrailers;
    HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderRequestMaximum];
};

struct HTTP_RESPONSE_HEADERS {
    USHORT UnknownHeaderCount;
    HTTP_UNKNOWN_HEADER* pUnknownHeaders;
    USHORT TrailerCount;
    HTTP_UNKNOWN_HEADER* pTrailers;
    HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderResponseMaximum];
};

enum HTTP_DATA_CHUNK_TYPE {
    HttpDataChunkFromMemory,
    HttpDataChunkFromFileHandle,
    HttpDataChunkFromFragmentCache,
    HttpDataChunkFromFragmentCacheEx,
    HttpDataChunkTrailers,
    HttpDataChunkMaximum
};

struct HTTP_BYTE_RANGE {
    ULARGE_INTEGER StartingOffset;
    ULARGE_INTEGER Length;  // HTTP_BYTE_RANGE_TO_EOF: to the end of the file
};

struct HTTP_DATA_CHUNK {
    HTTP_DATA_CHUNK_TYPE DataChunkType;
    union {
        struct {
            PVOID pBuffer;
            ULONG BufferLength;
        } FromMemory;
        struct {
            HTTP_BYTE_RANGE ByteRange;
            HANDLE FileHandle;
        } FromFileHandle;
        struct {
            USHORT FragmentNameLength;
            PCWSTR pFragmentName;
        } FromFragmentCache;
    };
};
using PHTTP_DATA_CHUNK = HTTP_DATA_CHUNK*;

struct HTTP_SSL_INFO;
struct HTTP_REQUEST_INFO;
struct HTTP_RESPONSE_INFO;
struct HTTP_CACHE_POLICY;
struct HTTP_LOG_DATA;
struct OVERLAPPED;
struct SECURITY_ATTRIBUTES;
using LPOVERLAPPED = OVERLAPPED*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct HTTP_REQUEST {
    ULONG Flags;
    HTTP_CONNECTION_ID ConnectionId;
    HTTP_REQUEST_ID RequestId;
    HTTP_URL_CONTEXT UrlContext;
    HTTP_VERSION Version;
    HTTP_VERB Verb;
    USHORT UnknownVerbLength;
    USHORT RawUrlLength;
    PCSTR pUnknownVerb;
    PCSTR pRawUrl;
    HTTP_COOKED_URL CookedUrl;
    HTTP_TRANSPORT_ADDRESS Address;
    HTTP_REQUEST_HEADERS Headers;
    ULONGLONG BytesReceived;
    USHORT EntityChunkCount;
    HTTP_DATA_CHUNK* pEntityChunks;
    HTTP_RAW_CONNECTION_ID RawConnectionId;
    HTTP_SSL_INFO* pSslInfo;
    USHORT RequestInfoCount;
    HTTP_REQUEST_INFO* pRequestInfo;
};
using PHTTP_REQUEST = HTTP_REQUEST*;

struct HTTP_RESPONSE {
    ULONG Flags;
    HTTP_VERSION Version;  // ignored: responses are always HTTP/1.1
    USHORT StatusCode;
    USHORT ReasonLength;
    PCSTR pReason;
    HTTP_RESPONSE_HEADERS Headers;
    USHORT EntityChunkCount;
    HTTP_DATA_CHUNK* pEntityChunks;
    USHORT ResponseInfoCount;
    HTTP_RESPONSE_INFO* pResponseInfo;
};
using PHTTP_RESPONSE = HTTP_RESPONSE*;

enum HTTP_SERVER_PROPERTY {
    HttpServerAuthenticationProperty,
    HttpServerLoggingProperty,
    HttpServerQosProperty,
    HttpServerTimeoutsProperty,
    HttpServerQueueLengthProperty,
    HttpServerStateProperty,
    HttpServer503VerbosityProperty,
    HttpServerBindingProperty,
    HttpServerExtendedAuthenticationProperty,
    HttpServerListenEndpointProperty,
    HttpServerChannelBindProperty,
    HttpServerProtectionLevelProperty
};

struct HTTP_PROPERTY_FLAGS {
    ULONG Present : 1;
};

struct HTTP_BINDING_INFO {
    HTTP_PROPERTY_FLAGS Flags;
    HANDLE RequestQueueHandle;
};

extern "C" {

// Once per process, around every other call. Version must be HTTPAPI_VERSION_2.
ULONG HttpInitialize(HTTPAPI_VERSION Version, ULONG Flags, PVOID pReserved);
ULONG HttpTerminate(ULONG Flags, PVOID pReserved);

// Ids returned are never 0.
ULONG HttpCreateServerSession(HTTPAPI_VERSION Version, PHTTP_SERVER_SESSION_ID pServerSessionId, ULONG Reserved);
ULONG HttpCloseServerSession(HTTP_SERVER_SESSION_ID ServerSessionId);
ULONG HttpCreateUrlGroup(HTTP_SERVER_SESSION_ID ServerSessionId, PHTTP_URL_GROUP_ID pUrlGroupId, ULONG Reserved);
ULONG HttpCloseUrlGroup(HTTP_URL_GROUP_ID UrlGroupId);

// Registers "http://host:port/path/". Malformed: ERROR_INVALID_PARAMETER; the
// same prefix twice: ERROR_ALREADY_EXISTS; port held by another process:
// ERROR_SHARING_VIOLATION; privileged port without the right: ERROR_ACCESS_DENIED;
// https: ERROR_NOT_SUPPORTED.
ULONG HttpAddUrlToUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCWSTR pFullyQualifiedUrl, HTTP_URL_CONTEXT UrlContext,
                           ULONG Reserved);
ULONG HttpRemoveUrlFromUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCWSTR pFullyQualifiedUrl, ULONG Flags);

ULONG HttpCreateRequestQueue(HTTPAPI_VERSION Version, PCWSTR pName, PSECURITY_ATTRIBUTES pSecurityAttributes,
                             ULONG Flags, PHANDLE pReqQueueHandle);
// Ends every pending and later receive with ERROR_OPERATION_ABORTED.
ULONG HttpShutdownRequestQueue(HANDLE ReqQueueHandle);
ULONG HttpCloseRequestQueue(HANDLE ReqQueueHandle);

// HttpServerBindingProperty with an HTTP_BINDING_INFO binds the group to a queue.
ULONG HttpSetUrlGroupProperty(HTTP_URL_GROUP_ID UrlGroupId, HTTP_SERVER_PROPERTY Property, PVOID pPropertyInformation,
                              ULONG PropertyInformationLength);

// Blocks until a whole request head is available. 0: an HTTP_REQUEST at the
// buffer's start. ERROR_MORE_DATA: *pBytesReturned is the size needed and the
// buffer's RequestId names the request to fetch again (pass it as RequestId).
// ERROR_CONNECTION_INVALID: that request's client went away.
ULONG HttpReceiveHttpRequest(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, PHTTP_REQUEST pRequestBuffer,
                             ULONG RequestBufferLength, PULONG pBytesReturned, LPOVERLAPPED pOverlapped);

// 0: some bytes delivered (returns as soon as any are there); ERROR_HANDLE_EOF:
// the body has ended (bytes delivered with it count). Sends "100 Continue" first
// when the client expects it.
ULONG HttpReceiveRequestEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, PVOID pBuffer,
                                   ULONG EntityBufferLength, PULONG pBytesReturned, LPOVERLAPPED pOverlapped);

// Returns once the data is the layer's: the caller may reuse every buffer.
// Without MORE_DATA the response is complete and Content-Length is computed
// from the memory chunks. A header value with CR, LF or NUL: ERROR_INVALID_PARAMETER.
ULONG HttpSendHttpResponse(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, PHTTP_RESPONSE pHttpResponse,
                           HTTP_CACHE_POLICY* pCachePolicy, PULONG pBytesSent, PVOID pReserved1, ULONG Reserved2,
                           LPOVERLAPPED pOverlapped, HTTP_LOG_DATA* pLogData);

// Memory or file-handle chunks; the caller may close a file handle as soon as
// the call returns.
ULONG HttpSendResponseEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, USHORT EntityChunkCount,
                                 PHTTP_DATA_CHUNK pEntityChunks, PULONG pBytesSent, PVOID pReserved1, ULONG Reserved2,
                                 LPOVERLAPPED pOverlapped, HTTP_LOG_DATA* pLogData);

}  // extern "C"
