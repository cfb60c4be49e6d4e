// A web server on the HTTP Server API request queue: one receiving thread takes
// requests off the queue and hands each, in its own buffer, to a pool worker,
// which runs the virtual OnRequest. TPool is the thread-pool type; it is built
// from (worker count, work stealing, paused, message pump) and provides Start,
// SetThreadCount, Submit and SubmitWithLimit.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/HttpApi.h"
#include "server/HttpHandles.h"
#include "server/SendHelpers.h"

namespace HTTPServer {

// The request buffer of one request: the HTTP_REQUEST record at its start and
// everything the record points to after it.
using CRequestBuffer = std::vector<BYTE>;

// Large enough for the record and a request head of typical size; buffers grow
// beyond it only when a request asks for more.
constexpr ULONG kInitialReceiveBufferSize = static_cast<ULONG>(sizeof(HTTP_REQUEST) + 2048);

// Pauses between receives that fail for no known reason: the first, and the
// longest they double up to.
constexpr std::chrono::milliseconds kFirstReceivePause{1};
constexpr std::chrono::milliseconds kLongestReceivePause{100};

template <typename TPool>
class CServer {
  public:
    CServer(std::size_t threadCount, bool workStealing, bool paused, bool messagePump)
        : m_ThreadPool(threadCount, workStealing, paused, messagePump) {}
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    virtual ~CServer() { Stop(); }

    // Registers the prefixes in order, binds them to a new request queue and
    // starts the receiving thread and the workers. S_OK, E_FAIL when something
    // is already open, or the failed call's error as an HRESULT; a failure
    // leaves nothing open.
    virtual HRESULT Start(const std::vector<std::u16string>& urls);

    // The prefix whose registration made the last Start fail; empty when the
    // failure came from elsewhere (or there was none), so that the caller can
    // say which of several prefixes is at fault.
    const std::u16string& RefusedUrl() const { return m_RefusedUrl; }

    // Ends the workers (running handlers finish and send), then the receiving
    // thread, then closes everything. Not on the receiving thread or a worker.
    void Stop();

  protected:
    virtual void ReceiveLoop();
    virtual void ProcessRequest(std::shared_ptr<CRequestBuffer> buffer);
    // Runs on a worker, several at once; sends exactly one response and keeps
    // no pointer into the record after it returns.
    virtual ULONG OnRequest(const HTTP_REQUEST* request);

    HRESULT SendResponse(HTTP_RESPONSE* response, HTTP_REQUEST_ID requestId, USHORT status, PCSTR reason,
                         PCSTR contentType, const void* entity, ULONG length) {
        return HTTPServer::SendResponse(m_RequestQueue.Get(), response, requestId, status, reason, contentType, entity,
                                        length);
    }
    HRESULT SendStatus(HTTP_REQUEST_ID requestId, USHORT status, PCSTR reason, PCSTR contentType = nullptr,
                       const void* entity = nullptr, ULONG length = 0) {
        return HTTPServer::SendStatus(m_RequestQueue.Get(), requestId, status, reason, contentType, entity, length);
    }

    CRequestQueueHandle m_RequestQueue;
    CServerSessionId m_ServerSession;
    CUrlGroupId m_UrlGroup;
    std::thread m_ReceiveThread;
    std::atomic<bool> m_Stopping{false};
    TPool m_ThreadPool;
    bool m_LimitQueuedRequests = false;
    std::size_t m_MaxQueuedRequests = 0;
    ULONG m_ReceiveFlags = 0;
    std::u16string m_RefusedUrl;

  private:
    void SubmitRequest(std::shared_ptr<CRequestBuffer> buffer);
    void PauseReceiving(std::chrono::milliseconds pause);
};

template <typename TPool>
HRESULT CServer<TPool>::Start(const std::vector<std::u16string>& urls) {
    if (m_ServerSession.IsValid()) return E_FAIL;
    m_RefusedUrl.clear();

    HTTP_SERVER_SESSION_ID session = HTTP_NULL_ID;
    ULONG result = HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0);
    if (result != NO_ERROR) return HRESULT_FROM_WIN32(result);
    m_ServerSession.Attach(session);

    if (m_UrlGroup.IsValid()) {
        m_ServerSession.Close();
        return E_FAIL;
    }
    HTTP_URL_GROUP_ID group = HTTP_NULL_ID;
    result = HttpCreateUrlGroup(m_ServerSession.Get(), &group, 0);
    if (result != NO_ERROR) {
        m_ServerSession.Close();
        return HRESULT_FROM_WIN32(result);
    }
    m_UrlGroup.Attach(group);

    for (const std::u16string& url : urls) {
        result = HttpAddUrlToUrlGroup(m_UrlGroup.Get(), url.c_str(), 0, 0);
        if (result != NO_ERROR) {
            m_RefusedUrl = url;
            m_UrlGroup.Close();
            m_ServerSession.Close();
            return HRESULT_FROM_WIN32(result);
        }
    }

    if (m_RequestQueue.IsValid()) {
        m_UrlGroup.Close();
        m_ServerSession.Close();
        return E_FAIL;
    }
    HANDLE queue = INVALID_HANDLE_VALUE;
    result = HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &queue);
    if (result != NO_ERROR) {
        m_UrlGroup.Close();
        m_ServerSession.Close();
        return HRESULT_FROM_WIN32(result);
    }
    m_RequestQueue.Attach(queue);

    HTTP_BINDING_INFO binding{};
    binding.Flags.Present = 1;
    binding.RequestQueueHandle = m_RequestQueue.Get();
    result = HttpSetUrlGroupProperty(m_UrlGroup.Get(), HttpServerBindingProperty, &binding, sizeof(binding));
    if (result != NO_ERROR) {
        m_RequestQueue.Close();
        m_UrlGroup.Close();
        m_ServerSession.Close();
        return HRESULT_FROM_WIN32(result);
    }

    if (m_ReceiveThread.joinable()) {
        m_RequestQueue.Close();
        m_UrlGroup.Close();
        m_ServerSession.Close();
        return E_FAIL;
    }
    m_Stopping.exchange(false);
    try {
        m_ReceiveThread = std::thread(&CServer::ReceiveLoop, this);
    } catch (const std::system_error& error) {
        m_RequestQueue.Close();
        m_UrlGroup.Close();
        m_ServerSession.Close();
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error.code().value()));
    }

    // A pool that cannot create its workers would leave requests queued that
    // nobody ever answers: report it like any other start failure instead.
    try {
        m_ThreadPool.Start();
    } catch (const std::system_error& error) {
        Stop();
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error.code().value()));
    } catch (const std::bad_alloc&) {
        Stop();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

template <typename TPool>
void CServer<TPool>::Stop() {
    m_ThreadPool.SetThreadCount(0);
    m_Stopping.exchange(true);
    // The receiving thread reads the queue handle for every receive, so the
    // queue is only shut down here (which ends the blocked receive and every
    // later one) and closed once that thread has been joined.
    if (m_RequestQueue.IsValid()) HttpShutdownRequestQueue(m_RequestQueue.Get());
    if (m_ReceiveThread.joinable()) m_ReceiveThread.join();
    m_RequestQueue.Close();
    m_UrlGroup.Close();
    m_ServerSession.Close();
}

template <typename TPool>
void CServer<TPool>::ReceiveLoop() {
    ULONG size = kInitialReceiveBufferSize;
    HTTP_REQUEST_ID requestId = HTTP_NULL_ID;
    // A receive that keeps failing is tried again after a pause that doubles
    // up to a bound, so the loop does not spin a core; any other result ends
    // the pauses.
    auto pause = std::chrono::milliseconds(0);
    // Kept while it has not been handed to a task: a failed receive retries
    // into the same buffer rather than a new one.
    std::shared_ptr<CRequestBuffer> buffer;
    while (!m_Stopping.load()) {
        try {
            if (buffer == nullptr || buffer->size() < size) {
                buffer.reset();
                buffer = std::make_shared<CRequestBuffer>(size);
            } else {
                // Zero-filled again, as a new one would be.
                std::fill(buffer->begin(), buffer->end(), BYTE{0});
            }
            auto* record = reinterpret_cast<HTTP_REQUEST*>(buffer->data());
            ULONG bytesReturned = 0;
            ULONG result = HttpReceiveHttpRequest(m_RequestQueue.Get(), requestId, m_ReceiveFlags, record, size,
                                                  &bytesReturned, nullptr);
            if (m_Stopping.load()) break;
            if (result != NO_ERROR && result != ERROR_MORE_DATA && result != ERROR_CONNECTION_INVALID) {
                pause = std::clamp(pause * 2, kFirstReceivePause, kLongestReceivePause);
                PauseReceiving(pause);
                continue;
            }
            pause = std::chrono::milliseconds(0);
            switch (result) {
                case NO_ERROR:
                    requestId = HTTP_NULL_ID;
                    SubmitRequest(std::move(buffer));
                    buffer.reset();
                    break;
                case ERROR_MORE_DATA:
                    // Fetch the same request again into a buffer of the size it
                    // needs; later requests keep the larger size.
                    requestId = record->RequestId;
                    size = std::max(size, bytesReturned);
                    break;
                case ERROR_CONNECTION_INVALID:
                default:
                    // The client left before its request could be fetched again.
                    requestId = HTTP_NULL_ID;
                    break;
            }
        } catch (const std::exception&) {
            // Out of memory for a buffer or a task: this request is lost, the
            // server goes on with the next one.
            buffer.reset();
        }
    }
}

// Sleeps in short steps, so that Stop is not held up by a long pause.
template <typename TPool>
void CServer<TPool>::PauseReceiving(std::chrono::milliseconds pause) {
    auto until = std::chrono::steady_clock::now() + pause;
    while (!m_Stopping.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
}

template <typename TPool>
void CServer<TPool>::SubmitRequest(std::shared_ptr<CRequestBuffer> buffer) {
    // The task takes over the loop's reference: the record lives until the
    // worker has run the task and destroyed it, and is never copied.
    if (m_LimitQueuedRequests) {
        (void)m_ThreadPool.SubmitWithLimit(m_MaxQueuedRequests, &CServer::ProcessRequest, this, std::move(buffer));
    } else {
        (void)m_ThreadPool.Submit(&CServer::ProcessRequest, this, std::move(buffer));
    }
}

// By value: the task hands its reference over, so the buffer goes as soon as
// the handler has returned.
template <typename TPool>
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void CServer<TPool>::ProcessRequest(std::shared_ptr<CRequestBuffer> buffer) {
    (void)OnRequest(reinterpret_cast<const HTTP_REQUEST*>(buffer->data()));
}

template <typename TPool>
ULONG CServer<TPool>::OnRequest(const HTTP_REQUEST* request) {
    static constexpr char kPage[] =
        "<html><head><title>Tessaloom Demo Page</title></head><p>Your first web server written using "
        "Tessaloom</p></html>";
    if (request->Verb == HttpVerbGET) {
        HTTP_RESPONSE response{};
        return static_cast<ULONG>(SendResponse(&response, request->RequestId, 200, "OK", "text/html", kPage,
                                               static_cast<ULONG>(sizeof(kPage) - 1)));
    }
    return static_cast<ULONG>(SendStatus(request->RequestId, 501, "Not Implemented"));
}

}  // namespace HTTPServer
