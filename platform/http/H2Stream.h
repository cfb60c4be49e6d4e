// One stream of an HTTP/2 connection: the request it carries, from its
// header fields to the response's last DATA frame. The connection owns it
// and guards every field with its own lock; the application reaches it by
// request id, through the connection. CH2QueuedStream is what the request
// queue holds for it until a receiver takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/HttpApi.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/Output.h"
#include "platform/http/ReceiveRate.h"
#include "platform/http/RequestCarrier.h"
#include "platform/http/RequestHead.h"
#include "platform/http/ResponseHead.h"

namespace Platform::Http {

class CH2Connection;

struct CH2Stream {
    using CClock = std::chrono::steady_clock;
    enum class EState {
        Headers,      // its header block is being read
        Queued,       // in its queue
        MoreData,     // delivered into a buffer too small: fetched again by id
        Application,  // with the application, unanswered
        Answered,     // the response has begun (or the stream was reset for it)
    };
    // Where a field's name and value are in m_Text.
    struct CField {
        std::uint32_t m_Name = 0;
        std::uint32_t m_NameLength = 0;
        std::uint32_t m_Value = 0;
        std::uint32_t m_ValueLength = 0;
        int m_Id = -1;  // HTTP_HEADER_ID, or -1
    };
    struct CSpan {
        std::uint32_t m_At = 0;
        std::uint32_t m_Length = 0;
        bool m_Present = false;
    };

    std::int32_t m_StreamId = 0;
    HTTP_REQUEST_ID m_RequestId = 0;
    EState m_State = EState::Headers;
    CClock::time_point m_Begun;

    // The head: every name and value as it came, one after the other.
    std::string m_Text;
    std::vector<CField> m_Fields;
    std::string m_Cookie;  // the cookie crumbs, joined as one header
    CSpan m_Method;
    CSpan m_Path;
    CSpan m_Authority;
    std::uint64_t m_ListBytes = 0;            // as SETTINGS_MAX_HEADER_LIST_SIZE counts them
    EErrorPage m_Problem = EErrorPage::None;  // answered with this page, not queued
    std::unique_ptr<CRequestHead> m_Head;
    CRequestQueue* m_Queue = nullptr;
    HTTP_URL_CONTEXT m_UrlContext = 0;

    // The body: [m_BodyTaken, size) of m_Body is unread and not yet given
    // back to the client's window.
    std::string m_Body;
    std::size_t m_BodyTaken = 0;
    bool m_BodyDone = false;
    CReceiveRate m_Rate;
    std::uint64_t m_Charged = 0;  // to the layer's memory for unfinished requests
    bool m_Unanswered = false;    // counted in the layer's unanswered requests

    // The response.
    bool m_SenderBusy = false;  // an application thread is in a send
    bool m_Complete = false;    // the application's last send is in
    bool m_SendBody = true;
    bool m_Deferred = false;  // the data source waits for the application
    bool m_Closed = false;    // the session has closed the stream
    COutput m_Output;
    CResponsePlan m_Plan;
    std::uint64_t m_BodySent = 0;
    // When the response began, and how much of it the client has taken
    // since: it must take it at the minimum send rate, as over HTTP/1.1.
    CClock::time_point m_ResponseStart;
    std::uint64_t m_TakenBytes = 0;

    std::uint64_t Unread() const { return m_Body.size() - m_BodyTaken; }
};

// The queue's entry for one stream: the connection's operations, for the
// request it names.
class CH2QueuedStream final : public CRequestCarrier {
  public:
    CH2QueuedStream(std::shared_ptr<CH2Connection> connection, HTTP_REQUEST_ID id)
        : m_Connection(std::move(connection)), m_RequestId(id) {}

    ULONG Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                  ULONG* bytes) override;
    ULONG ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                      ULONG* bytes) override;
    ULONG SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, const HTTP_RESPONSE& response,
                       ULONG* bytesSent) override;
    ULONG SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                   const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) override;
    void Abandon(const CRequestQueue& queue) override;
    void Close() override;
    bool CloseIfIdle() override { return false; }
    bool Delivering() override { return false; }

  private:
    std::shared_ptr<CH2Connection> m_Connection;
    HTTP_REQUEST_ID m_RequestId;
};

}  // namespace Platform::Http
