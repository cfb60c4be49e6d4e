// The HTTP Server API (version 2) request-queue interface: URL prefixes, a
// request queue, synchronous receive of requests and bodies, send of responses.
// Every pointer inside a received HTTP_REQUEST points into the caller's buffer.
// Only synchronous calls exist: a non-null OVERLAPPED gets ERROR_NOT_SUPPORTED.
// Limits and timeouts come from TESSALOOM_HTTP_* environment variables read by
// HttpInitialize (see the README).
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
// HttpRemoveUrlFromUrlGroup flags: every prefix of the group (URL null).
constexpr ULONG HTTP_URL_FLAG_REMOVE_ALL = 0x00000001;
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

// The three shapes of a chunk's payload have names of their own only because
// a type declared inside an anonymous union is a compiler extension; callers
// keep writing chunk.FromMemory.pBuffer and so on.
struct HTTP_DATA_CHUNK_FROM_MEMORY {
    PVOID pBuffer;
    ULONG BufferLength;
};

struct HTTP_DATA_CHUNK_FROM_FILE_HANDLE {
    HTTP_BYTE_RANGE ByteRange;
    HANDLE FileHandle;
};

struct HTTP_DATA_CHUNK_FROM_FRAGMENT_CACHE {
    USHORT FragmentNameLength;
    PCWSTR pFragmentName;
};

struct HTTP_DATA_CHUNK {
    HTTP_DATA_CHUNK_TYPE DataChunkType;
    union {
        HTTP_DATA_CHUNK_FROM_MEMORY FromMemory;
        HTTP_DATA_CHUNK_FROM_FILE_HANDLE FromFileHandle;
        HTTP_DATA_CHUNK_FROM_FRAGMENT_CACHE FromFragmentCache;
    };
};
using PHTTP_DATA_CHUNK = HTTP_DATA_CHUNK*;

struct HTTP_SSL_CLIENT_CERT_INFO;

// What an https request carries in pSslInfo (null on http): the server
// certificate's key size and names, and the symmetric cipher's strength in
// bits. Client certificates are never asked for: pClientCertInfo is null and
// SslClientCertNegotiated 0. The strings are NUL-terminated, sizes in bytes
// without the terminator.
struct HTTP_SSL_INFO {
    USHORT ServerCertKeySize;
    USHORT ConnectionKeySize;
    ULONG ServerCertIssuerSize;
    ULONG ServerCertSubjectSize;
    PCSTR pServerCertIssuer;
    PCSTR pServerCertSubject;
    HTTP_SSL_CLIENT_CERT_INFO* pClientCertInfo;
    ULONG SslClientCertNegotiated;
};
using PHTTP_SSL_INFO = HTTP_SSL_INFO*;
// On https every request carries HTTP_REQUEST_INFO entries: first, when the
// port has a certificate, the connection's channel binding for extended
// protection. Its ChannelToken is ready to pass to AcceptSecurityContext as a
// SECBUFFER_CHANNEL_BINDINGS buffer: a SEC_CHANNEL_BINDINGS header (no
// addresses) followed by the application data "tls-server-end-point:" and the
// hash of the server's certificate (RFC 5929). Then, always, the protocol the
// connection negotiated (HTTP_SSL_PROTOCOL_INFO). Callers look entries up by
// InfoType. Requests on http carry none (count 0, null).
enum HTTP_REQUEST_INFO_TYPE {
    HttpRequestInfoTypeAuth = 0,
    HttpRequestInfoTypeChannelBind = 1,
    HttpRequestInfoTypeSslProtocol = 2,
};

using ALG_ID = unsigned int;
constexpr ULONG SP_PROT_TLS1_2_SERVER = 0x00000400;
constexpr ULONG SP_PROT_TLS1_3_SERVER = 0x00001000;

// Protocol is one of the SP_PROT_*_SERVER values above, CipherStrength the
// bits of the bulk cipher's key. The algorithm identifiers and the hash and
// key-exchange strengths are 0: not known here.
struct HTTP_SSL_PROTOCOL_INFO {
    ULONG Protocol;
    ALG_ID CipherType;
    ULONG CipherStrength;
    ALG_ID HashType;
    ULONG HashStrength;
    ALG_ID KeyExchangeType;
    ULONG KeyExchangeStrength;
};

struct HTTP_REQUEST_INFO {
    HTTP_REQUEST_INFO_TYPE InfoType;
    ULONG InfoLength;
    PVOID pInfo;
};
using PHTTP_REQUEST_INFO = HTTP_REQUEST_INFO*;

struct HTTP_SERVICE_BINDING_BASE;

struct HTTP_REQUEST_CHANNEL_BIND_STATUS {
    HTTP_SERVICE_BINDING_BASE* ServiceName;  // always null here
    unsigned char* ChannelToken;
    ULONG ChannelTokenSize;
    ULONG Flags;
};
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

// Once per process, around every other call (other calls before it:
// ERROR_DLL_INIT_FAILED). Version must be HTTPAPI_VERSION_2, else
// ERROR_REVISION_MISMATCH. Calls are counted; the last HttpTerminate closes
// every queue, connection and socket and ends the layer's threads. A
// TESSALOOM_HTTP_* setting that is not a number in its range fails the first
// call with ERROR_INVALID_FUNCTION, after a line on standard error that names
// the setting and its range.
ULONG HttpInitialize(HTTPAPI_VERSION Version, ULONG Flags, PVOID pReserved);
ULONG HttpTerminate(ULONG Flags, PVOID pReserved);

// Ids returned are never 0.
ULONG HttpCreateServerSession(HTTPAPI_VERSION Version, PHTTP_SERVER_SESSION_ID pServerSessionId, ULONG Reserved);
ULONG HttpCloseServerSession(HTTP_SERVER_SESSION_ID ServerSessionId);
ULONG HttpCreateUrlGroup(HTTP_SERVER_SESSION_ID ServerSessionId, PHTTP_URL_GROUP_ID pUrlGroupId, ULONG Reserved);
ULONG HttpCloseUrlGroup(HTTP_URL_GROUP_ID UrlGroupId);

// Registers "http://host:port/path/" (host: a name, an IPv4 literal, an
// [IPv6] literal, "+" or "*"; host and path case-insensitive) and binds what
// it needs: every interface for "+", "*" and names, 127.0.0.1 and ::1 for
// localhost, the address itself for an IP literal. Requests go to the prefix
// of the first host category that matches ("+", names, IP literals, "*"),
// longest whole-segment path within it. Malformed: ERROR_INVALID_PARAMETER;
// the same prefix twice: ERROR_ALREADY_EXISTS; port held by another process:
// ERROR_SHARING_VIOLATION; privileged port without the right:
// ERROR_ACCESS_DENIED; an http prefix on a port that has https prefixes (or
// the reverse): ERROR_ALREADY_EXISTS. "https://" prefixes take the same forms;
// their port speaks TLS 1.2 or 1.3 with the certificate of the
// TESSALOOM_TLS_CERT_FILE and TESSALOOM_TLS_KEY_FILE settings. Without a
// usable certificate the prefix still registers (one line on standard error
// names the setting) and TLS clients get a handshake_failure alert. UrlContext
// comes back in HTTP_REQUEST.UrlContext.
ULONG HttpAddUrlToUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCWSTR pFullyQualifiedUrl, HTTP_URL_CONTEXT UrlContext,
                           ULONG Reserved);
// ERROR_FILE_NOT_FOUND when the group does not hold that prefix.
ULONG HttpRemoveUrlFromUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCWSTR pFullyQualifiedUrl, ULONG Flags);

// An unnamed queue (a name, security attributes or flags: ERROR_NOT_SUPPORTED).
// Its handle is not a file handle: close it with HttpCloseRequestQueue.
ULONG HttpCreateRequestQueue(HTTPAPI_VERSION Version, PCWSTR pName, PSECURITY_ATTRIBUTES pSecurityAttributes,
                             ULONG Flags, PHANDLE pReqQueueHandle);
// Ends every pending and later receive with ERROR_OPERATION_ABORTED; requests
// waiting in the queue, half fetched or handed out and not yet answered are
// abandoned by closing their connections. Answers already given are sent.
ULONG HttpShutdownRequestQueue(HANDLE ReqQueueHandle);
// Shuts the queue down (above) and unbinds it; groups bound to it answer 503.
ULONG HttpCloseRequestQueue(HANDLE ReqQueueHandle);

// HttpServerBindingProperty with an HTTP_BINDING_INFO (16 bytes) binds the
// group to a queue (Present 0 unbinds it: its requests get 503). Other
// properties: ERROR_NOT_SUPPORTED.
ULONG HttpSetUrlGroupProperty(HTTP_URL_GROUP_ID UrlGroupId, HTTP_SERVER_PROPERTY Property, PVOID pPropertyInformation,
                              ULONG PropertyInformationLength);

// Blocks until a whole request head is available. 0: an HTTP_REQUEST at the
// buffer's start. ERROR_MORE_DATA: *pBytesReturned is the size needed and the
// buffer's RequestId names the request to fetch again (pass it as RequestId).
// ERROR_CONNECTION_INVALID: that request's client went away (reset its
// connection: one that only shut its sending side still gets its request), or
// the id names no request waiting to be fetched. ERROR_OPERATION_ABORTED: the
// queue is shut down. The buffer must be 8-byte aligned (ERROR_NOACCESS) and
// hold at least the record's first 24 bytes (ERROR_INSUFFICIENT_BUFFER). Repeated header
// lines arrive joined with ", "; the cooked URL's path is percent-decoded and
// canonical, its query as sent; pQueryString is null without a query.
// HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS is set whenever a body follows;
// with HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY the body bytes already received
// come along as one memory chunk. A request with a body is queued only once
// its body (up to TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES of it) has arrived,
// unless its client waits for "100 Continue"; one whose body never arrives is
// never delivered.
ULONG HttpReceiveHttpRequest(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags,
                             PHTTP_REQUEST pRequestBuffer, ULONG RequestBufferLength, PULONG pBytesReturned,
                             LPOVERLAPPED pOverlapped);

// 0: some bytes delivered (returns as soon as any are there, or when the
// buffer is full with FILL_BUFFER); ERROR_HANDLE_EOF: the body has ended (bytes
// delivered with it count). Chunked bodies arrive de-chunked. Sends
// "100 Continue" first when the client expects it. ERROR_CONNECTION_INVALID:
// the client went away, stopped sending for the entity-body timeout, sent
// slower than the minimum receive rate after its grace time (time spent
// waiting in this call counts), or sent a malformed chunk (it then gets a 400).
ULONG HttpReceiveRequestEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, PVOID pBuffer,
                                   ULONG EntityBufferLength, PULONG pBytesReturned, LPOVERLAPPED pOverlapped);

// Returns once the data is the layer's: the caller may reuse every buffer.
// Without MORE_DATA the response is complete and Content-Length is computed
// from its chunks (memory and file); with MORE_DATA the application's
// Content-Length is used, and without one the connection's end ends the body.
// Date and Server are added unless the response has its own; a response to
// HEAD carries no body, nor do 1xx, 204 and 304. "Connection: close" is sent
// and the connection closed after the response for HTTP/1.0, for a request or
// response that says close, for DISCONNECT, and when an unread body is beyond
// the drain bound. A status outside 100..999, a reason or header value with
// CR, LF or NUL, or more than 100 entity chunks: ERROR_INVALID_PARAMETER and
// nothing is sent. A client that went away: ERROR_CONNECTION_INVALID.
ULONG HttpSendHttpResponse(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, PHTTP_RESPONSE pHttpResponse,
                           HTTP_CACHE_POLICY* pCachePolicy, PULONG pBytesSent, PVOID pReserved1, ULONG Reserved2,
                           LPOVERLAPPED pOverlapped, HTTP_LOG_DATA* pLogData);

// Memory or file-handle chunks after a head sent with MORE_DATA; the last call
// has no MORE_DATA. A file range (HTTP_BYTE_RANGE_TO_EOF: to the end) is sent
// with sendfile; the caller may close its handle as soon as the call returns.
// A range beyond the file's end, or more than 9999 chunks in one call:
// ERROR_INVALID_PARAMETER, and nothing of the call is sent. A body that ends
// shorter or longer than its announced length closes the connection. What the
// socket does not take at once is copied (memory) and sent on by the layer; a
// call made while the layer holds 256 KiB or more of such copies for the
// connection waits until the client has taken enough of them, so a handler
// streaming to a client that reads slowly is held back instead of piling its
// data up (the copies are not counted in TESSALOOM_HTTP_MAX_PENDING_BYTES).
// A client cut off meanwhile (below the minimum send rate) or a connection
// closed: ERROR_CONNECTION_INVALID.
ULONG HttpSendResponseEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, USHORT EntityChunkCount,
                                 PHTTP_DATA_CHUNK pEntityChunks, PULONG pBytesSent, PVOID pReserved1, ULONG Reserved2,
                                 LPOVERLAPPED pOverlapped, HTTP_LOG_DATA* pLogData);

}  // extern "C"
