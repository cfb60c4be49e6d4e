// The HTTP Server API operations: argument checks, then the layer.
#include "platform/HttpApi.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/ThreadSafety.h"
#include "platform/http/HttpLayer.h"
#include "platform/http/RequestCarrier.h"
#include "platform/http/RequestQueue.h"

namespace {

using Platform::Http::CHttpLayer;
using Platform::Http::CRequestCarrier;
using Platform::Http::CRequestQueue;

Tessaloom::CMutex g_InitMutex;
int g_InitCount GUARDED_BY(g_InitMutex) = 0;
std::unique_ptr<CHttpLayer> g_Owner GUARDED_BY(g_InitMutex);
// Not guarded: set under g_InitMutex, read by every call without it.
std::atomic<CHttpLayer*> g_Layer{nullptr};

// The acquire load pairs with the release store in HttpInitialize, so a caller that sees the
// pointer also sees the layer fully built. Null is reported by the operations as
// ERROR_DLL_INIT_FAILED.
CHttpLayer* Layer() {
    return g_Layer.load(std::memory_order_acquire);
}

bool IsVersion2(const HTTPAPI_VERSION& version) {
    return version.HttpApiMajorVersion == 2 && version.HttpApiMinorVersion == 0;
}

// The request queues of the layer that is up, by handle. A handle is a
// number, never an address: the layer's generation above the slot, so that
// no handle (a file handle, any other value, a queue of a layer that has
// ended) is read before it is known to name a live queue. The hot paths look
// it up without a lock (every field is atomic); slots are written only
// under g_InitMutex, between HttpInitialize and HttpTerminate, and a slot, once filled, keeps its queue until the layer
// ends (the layer keeps every queue it made until then).
class CQueueHandles {
  public:
    // Queues one layer may create in its life.
    static constexpr std::uint32_t kSlots = 4096;

    // A new layer: every handle of the one before stops naming anything.
    void Restart() REQUIRES(g_InitMutex) {
        for (auto& slot : m_Slots) slot.store(nullptr, std::memory_order_relaxed);
        m_Used.store(0, std::memory_order_relaxed);
        m_Generation.fetch_add(1, std::memory_order_release);
    }

    bool Add(CRequestQueue* queue, HANDLE& handle) REQUIRES(g_InitMutex) {
        std::uint32_t slot = m_Used.fetch_add(1, std::memory_order_relaxed);
        if (slot >= kSlots) {
            m_Used.store(kSlots, std::memory_order_relaxed);
            return false;
        }
        m_Slots[slot].store(queue, std::memory_order_release);
        std::uintptr_t value = (std::uintptr_t{m_Generation.load(std::memory_order_relaxed)} << 32) | (slot + 1);
        handle = reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr): a number, never read through
        return true;
    }

    // The live queue a handle names, or null.
    CRequestQueue* Find(HANDLE handle) const {
        auto value = reinterpret_cast<std::uintptr_t>(handle);
        if ((value >> 32) != m_Generation.load(std::memory_order_acquire)) return nullptr;
        std::uintptr_t slot = (value & 0xFFFFFFFFu) - 1;
        if (slot >= kSlots) return nullptr;
        CRequestQueue* queue = m_Slots[slot].load(std::memory_order_acquire);
        return queue != nullptr && !queue->IsClosed() ? queue : nullptr;
    }

  private:
    std::array<std::atomic<CRequestQueue*>, kSlots> m_Slots{};
    std::atomic<std::uint32_t> m_Used{0};
    // Starts at 1: no handle is 0 above the slot.
    std::atomic<std::uintptr_t> m_Generation{0};
};

CQueueHandles g_Queues;

CRequestQueue* QueueOf(HANDLE handle) {
    return g_Queues.Find(handle);
}

// Bytes from the start of HTTP_REQUEST to the end of its RequestId field, the least a receive
// buffer may hold.
constexpr std::size_t kRequestIdEnd = offsetof(HTTP_REQUEST, RequestId) + sizeof(HTTP_REQUEST_ID);
// The chunk limits the platform documents: in the response itself, and in
// each later body call.
constexpr USHORT kMaxResponseChunks = 100;
constexpr USHORT kMaxBodyChunks = 9999;

}  // namespace

extern "C" {

ULONG HttpInitialize(HTTPAPI_VERSION Version, ULONG Flags, PVOID pReserved) {
    if (!IsVersion2(Version)) return ERROR_REVISION_MISMATCH;
    if (pReserved != nullptr || (Flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)) != 0 || Flags == 0)
        return ERROR_INVALID_PARAMETER;
    Tessaloom::CMutexLock lock(g_InitMutex);
    if (g_InitCount++ == 0) {
        // Response bodies go out with sendfile, which has no MSG_NOSIGNAL: a
        // client that vanished must fail the send, not end the process.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
        // A setting that is not what it should be stops the start, rather
        // than leaving a limit other than the one its owner asked for.
        Platform::Http::CHttpSettings settings;
        std::string problem;
        if (!Platform::Http::LoadSettings(settings, problem)) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            g_InitCount = 0;
            return ERROR_INVALID_FUNCTION;
        }
        try {
            g_Owner = std::make_unique<CHttpLayer>(settings);
        } catch (...) {
            g_InitCount = 0;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        g_Queues.Restart();
        g_Layer.store(g_Owner.get(), std::memory_order_release);
    }
    return NO_ERROR;
}

ULONG HttpTerminate(ULONG Flags, PVOID pReserved) {
    if (pReserved != nullptr || (Flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)) != 0)
        return ERROR_INVALID_PARAMETER;
    Tessaloom::CMutexLock lock(g_InitMutex);
    if (g_InitCount == 0) return ERROR_DLL_INIT_FAILED;
    if (--g_InitCount == 0) {
        g_Layer.store(nullptr, std::memory_order_release);
        g_Queues.Restart();
        g_Owner.reset();
    }
    return NO_ERROR;
}

ULONG HttpCreateServerSession(HTTPAPI_VERSION Version, PHTTP_SERVER_SESSION_ID pServerSessionId, ULONG Reserved) {
    if (!IsVersion2(Version)) return ERROR_REVISION_MISMATCH;
    // The id goes out through a reference made from this pointer, so null must be refused before
    // the layer is called.
    if (pServerSessionId == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    return layer->CreateSession(*pServerSessionId);
}

ULONG HttpCloseServerSession(HTTP_SERVER_SESSION_ID ServerSessionId) {
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    return layer->CloseSession(ServerSessionId);
}

ULONG HttpCreateUrlGroup(HTTP_SERVER_SESSION_ID ServerSessionId, PHTTP_URL_GROUP_ID pUrlGroupId, ULONG Reserved) {
    if (pUrlGroupId == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    // The session id is not checked here; the layer's result is returned as it is.
    return layer->CreateGroup(ServerSessionId, *pUrlGroupId);
}

ULONG HttpCloseUrlGroup(HTTP_URL_GROUP_ID UrlGroupId) {
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    return layer->CloseGroup(UrlGroupId);
}

// Registers a URL prefix with a group. Only Reserved is checked here; the prefix and the caller's
// context value go to the layer as given.
ULONG HttpAddUrlToUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCWSTR pFullyQualifiedUrl, HTTP_URL_CONTEXT UrlContext,
                           ULONG Reserved) {
    if (Reserved != 0) return ERROR_INVALID_PARAMETER;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    return layer->AddUrl(UrlGroupId, pFullyQualifiedUrl, UrlContext);
}

ULONG HttpRemoveUrlFromUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCWSTR pFullyQualifiedUrl, ULONG Flags) {
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    return layer->RemoveUrl(UrlGroupId, pFullyQualifiedUrl, Flags);
}

ULONG HttpCreateRequestQueue(HTTPAPI_VERSION Version, PCWSTR pName, PSECURITY_ATTRIBUTES pSecurityAttributes,
                             ULONG Flags, PHANDLE pReqQueueHandle) {
    if (!IsVersion2(Version)) return ERROR_REVISION_MISMATCH;
    if (pReqQueueHandle == nullptr) return ERROR_INVALID_PARAMETER;
    // Named queues are shared between processes; this layer serves one.
    if (pName != nullptr || pSecurityAttributes != nullptr || Flags != 0) return ERROR_NOT_SUPPORTED;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    // Creating and closing queues is not a hot path: the layer's lock keeps
    // a queue from being found before its handle exists.
    Tessaloom::CMutexLock lock(g_InitMutex);
    HANDLE own = nullptr;
    if (ULONG result = layer->CreateQueue(own); result != NO_ERROR) return result;
    CRequestQueue* queue = layer->FindQueue(own);
    if (queue == nullptr || !g_Queues.Add(queue, *pReqQueueHandle)) {
        if (queue != nullptr) layer->CloseQueue(own);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

ULONG HttpShutdownRequestQueue(HANDLE ReqQueueHandle) {
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    CRequestQueue* queue = QueueOf(ReqQueueHandle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
    return layer->ShutdownQueue(queue->Handle());
}

ULONG HttpCloseRequestQueue(HANDLE ReqQueueHandle) {
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    CRequestQueue* queue = QueueOf(ReqQueueHandle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
    return layer->CloseQueue(queue->Handle());
}

ULONG HttpSetUrlGroupProperty(HTTP_URL_GROUP_ID UrlGroupId, HTTP_SERVER_PROPERTY Property, PVOID pPropertyInformation,
                              ULONG PropertyInformationLength) {
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    if (Property != HttpServerBindingProperty) return ERROR_NOT_SUPPORTED;
    if (pPropertyInformation == nullptr || PropertyInformationLength != sizeof(HTTP_BINDING_INFO))
        return ERROR_INVALID_PARAMETER;
    const auto* binding = static_cast<const HTTP_BINDING_INFO*>(pPropertyInformation);
    bool present = binding->Flags.Present != 0;
    CRequestQueue* queue = present ? QueueOf(binding->RequestQueueHandle) : nullptr;
    if (present && queue == nullptr) return ERROR_INVALID_PARAMETER;
    return layer->BindGroup(UrlGroupId, queue != nullptr ? queue->Handle() : nullptr, present);
}

ULONG HttpReceiveHttpRequest(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags,
                             PHTTP_REQUEST pRequestBuffer, ULONG RequestBufferLength, PULONG pBytesReturned,
                             LPOVERLAPPED pOverlapped) {
    if (pOverlapped != nullptr) return ERROR_NOT_SUPPORTED;
    if (pBytesReturned == nullptr || pRequestBuffer == nullptr ||
        (Flags & ~(HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY | HTTP_RECEIVE_REQUEST_FLAG_FLUSH_BODY)) != 0)
        return ERROR_INVALID_PARAMETER;
    *pBytesReturned = 0;
    if (reinterpret_cast<std::uintptr_t>(pRequestBuffer) % alignof(HTTP_REQUEST) != 0) return ERROR_NOACCESS;
    // The buffer must at least say which request to fetch again.
    if (RequestBufferLength < kRequestIdEnd) return ERROR_INSUFFICIENT_BUFFER;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    CRequestQueue* queue = QueueOf(ReqQueueHandle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;

    queue->m_Callers.fetch_add(1, std::memory_order_acq_rel);
    ULONG result = ERROR_OPERATION_ABORTED;
    if (RequestId != HTTP_NULL_ID) {
        std::shared_ptr<CRequestCarrier> connection = layer->Connections().Find(RequestId);
        result = connection == nullptr ? ERROR_CONNECTION_INVALID
                                       : connection->Deliver(*queue, RequestId, Flags, pRequestBuffer,
                                                             RequestBufferLength, pBytesReturned);
    } else {
        for (;;) {
            std::shared_ptr<CRequestCarrier> connection;
            if (queue->Pop(connection) != CRequestQueue::EPop::Got) {
                result = ERROR_OPERATION_ABORTED;
                break;
            }
            result =
                connection->Deliver(*queue, HTTP_NULL_ID, Flags, pRequestBuffer, RequestBufferLength, pBytesReturned);
            // A request whose connection died while it waited is skipped.
            if (result != ERROR_CONNECTION_INVALID) break;
        }
    }
    queue->m_Callers.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

ULONG HttpReceiveRequestEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, PVOID pBuffer,
                                   ULONG EntityBufferLength, PULONG pBytesReturned, LPOVERLAPPED pOverlapped) {
    if (pOverlapped != nullptr) return ERROR_NOT_SUPPORTED;
    if (pBytesReturned == nullptr || RequestId == HTTP_NULL_ID || pBuffer == nullptr || EntityBufferLength == 0 ||
        (Flags & ~HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER) != 0)
        return ERROR_INVALID_PARAMETER;
    *pBytesReturned = 0;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    CRequestQueue* queue = QueueOf(ReqQueueHandle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
    std::shared_ptr<CRequestCarrier> connection = layer->Connections().Find(RequestId);
    if (connection == nullptr) return ERROR_CONNECTION_INVALID;
    return connection->ReceiveBody(*queue, RequestId, Flags, pBuffer, EntityBufferLength, pBytesReturned);
}

ULONG HttpSendHttpResponse(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, PHTTP_RESPONSE pHttpResponse,
                           HTTP_CACHE_POLICY* pCachePolicy, PULONG pBytesSent, PVOID pReserved1, ULONG Reserved2,
                           LPOVERLAPPED pOverlapped, HTTP_LOG_DATA* pLogData) {
    (void)pCachePolicy;
    (void)pLogData;
    if (pOverlapped != nullptr) return ERROR_NOT_SUPPORTED;
    constexpr ULONG kKnownFlags = HTTP_SEND_RESPONSE_FLAG_DISCONNECT | HTTP_SEND_RESPONSE_FLAG_MORE_DATA |
                                  HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA | HTTP_SEND_RESPONSE_FLAG_ENABLE_NAGLING;
    if (pHttpResponse == nullptr || RequestId == HTTP_NULL_ID || pReserved1 != nullptr || Reserved2 != 0 ||
        (Flags & ~kKnownFlags) != 0 || pHttpResponse->EntityChunkCount > kMaxResponseChunks)
        return ERROR_INVALID_PARAMETER;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    CRequestQueue* queue = QueueOf(ReqQueueHandle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
    std::shared_ptr<CRequestCarrier> connection = layer->Connections().Find(RequestId);
    if (connection == nullptr) return ERROR_CONNECTION_INVALID;
    return connection->SendResponse(*queue, RequestId, Flags, *pHttpResponse, pBytesSent);
}

ULONG HttpSendResponseEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags, USHORT EntityChunkCount,
                                 PHTTP_DATA_CHUNK pEntityChunks, PULONG pBytesSent, PVOID pReserved1, ULONG Reserved2,
                                 LPOVERLAPPED pOverlapped, HTTP_LOG_DATA* pLogData) {
    (void)pLogData;
    if (pOverlapped != nullptr) return ERROR_NOT_SUPPORTED;
    constexpr ULONG kKnownFlags = HTTP_SEND_RESPONSE_FLAG_DISCONNECT | HTTP_SEND_RESPONSE_FLAG_MORE_DATA |
                                  HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA | HTTP_SEND_RESPONSE_FLAG_ENABLE_NAGLING;
    if (RequestId == HTTP_NULL_ID || pReserved1 != nullptr || Reserved2 != 0 || (Flags & ~kKnownFlags) != 0 ||
        EntityChunkCount > kMaxBodyChunks)
        return ERROR_INVALID_PARAMETER;
    CHttpLayer* layer = Layer();
    if (layer == nullptr) return ERROR_DLL_INIT_FAILED;
    CRequestQueue* queue = QueueOf(ReqQueueHandle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
    std::shared_ptr<CRequestCarrier> connection = layer->Connections().Find(RequestId);
    if (connection == nullptr) return ERROR_CONNECTION_INVALID;
    return connection->SendBody(*queue, RequestId, Flags, EntityChunkCount, pEntityChunks, pBytesSent);
}

}  // extern "C"
