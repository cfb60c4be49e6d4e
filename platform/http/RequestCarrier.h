// What carries requests to the application: an HTTP/1.1 connection (one
// request at a time), an HTTP/2 connection (its streams, found by request id)
// or one of its streams (the request a queue hands out). The queue holds
// carriers of one request; the table of live connections holds connections
// of either kind. The API's calls reach a request through either.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/HttpApi.h"

namespace Platform::Http {

class CRequestQueue;

class CRequestCarrier {
  public:
    CRequestCarrier(const CRequestCarrier&) = delete;
    CRequestCarrier& operator=(const CRequestCarrier&) = delete;

    // The application's operations on a request it carries, on an
    // application thread; ERROR_CONNECTION_INVALID when `id` is not a
    // request it carries for `queue`. Deliver with id 0: the request the
    // queue handed out. See HttpReceiveHttpRequest,
    // HttpReceiveRequestEntityBody, HttpSendHttpResponse and
    // HttpSendResponseEntityBody.
    virtual ULONG Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                          ULONG* bytes) = 0;
    virtual ULONG ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                              ULONG* bytes) = 0;
    virtual ULONG SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags,
                               const HTTP_RESPONSE& response, ULONG* bytesSent) = 0;
    virtual ULONG SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                           const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) = 0;

    // Any thread. Ends what it carries for `queue` and has not answered
    // (the queue is shutting down).
    virtual void Abandon(const CRequestQueue& queue) = 0;
    // Any thread. Ends the connection at once.
    virtual void Close() = 0;
    // Any thread. A connection that waits for a request with nothing of one
    // read since IdleSince() ends as at its idle timeout, and true; a busy
    // one is left alone.
    virtual bool CloseIfIdle() = 0;
    // Any thread. True while the layer still sends a response the
    // application has finished.
    virtual bool Delivering() = 0;

    // Since when it waits so (the steady clock's count), 0 while busy.
    std::int64_t IdleSince() const { return m_IdleSince.load(std::memory_order_relaxed); }

  protected:
    CRequestCarrier() = default;
    ~CRequestCarrier() = default;

    // Written under the carrier's own lock, read by the layer without it.
    std::atomic<std::int64_t> m_IdleSince{0};
};

}  // namespace Platform::Http
