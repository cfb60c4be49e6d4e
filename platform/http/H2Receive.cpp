// What the client sends on an HTTP/2 connection, as nghttp2 reports it: the
// header fields of each stream become a request head (the same record as
// over HTTP/1.1), routed and queued; DATA frames become its body, held until
// the application reads it; a stream's end lets it go.
#include <algorithm>

#include "platform/http/ConnectionHost.h"
#include "platform/http/H2Connection.h"
#include "platform/http/H2Fields.h"
#include "platform/http/RequestParser.h"
#include "platform/http/RequestQueue.h"

namespace Platform::Http {

namespace {

// Each field of a header list counts its name, its value and this much.
constexpr std::uint64_t kFieldOverhead = 32;

std::string_view AsText(const std::uint8_t* bytes, std::size_t length) {
    return {reinterpret_cast<const char*>(bytes), length};
}

}  // namespace

// The session's callbacks run inside its calls, which the connection makes
// under its mutex only.
struct CH2Connection::CCallbacks {
    // The user pointer must be the connection itself, since it is cast back unchecked. The lock
    // analysis cannot follow the mutex through nghttp2's C callbacks, so it is switched off here
    // and AssertHeld stands in for it.
    static CH2Connection& Of(void* user) NO_THREAD_SAFETY_ANALYSIS {
        auto& connection = *static_cast<CH2Connection*>(user);
        connection.m_Mutex.AssertHeld();
        return connection;
    }

    static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) NO_THREAD_SAFETY_ANALYSIS {
        // Trailers arrive on a stream that is already open and carry another category; only the
        // HEADERS that opens a request may make a stream record.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        return Of(user).OnBeginHeaders(frame->hd.stream_id);
    }
    static int Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                      void* user) NO_THREAD_SAFETY_ANALYSIS {
        CH2Connection& connection = Of(user);
        CH2Stream* stream = connection.StreamOf(frame->hd.stream_id);
        // Trailers are read and dropped, as over HTTP/1.1.
        if (stream == nullptr || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        return connection.OnHeader(*stream, AsText(name, nameLength), AsText(value, valueLength));
    }
    static int FrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) NO_THREAD_SAFETY_ANALYSIS {
        return Of(user).OnFrameReceived(*frame);
    }
    static int Data(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data, std::size_t length,
                    void* user) NO_THREAD_SAFETY_ANALYSIS {
        return Of(user).OnData(streamId, reinterpret_cast<const char*>(data), length);
    }
    static int StreamClosed(nghttp2_session*, std::int32_t streamId, std::uint32_t,
                            void* user) NO_THREAD_SAFETY_ANALYSIS {
        return Of(user).OnStreamClosed(streamId);
    }
    static int FrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) NO_THREAD_SAFETY_ANALYSIS {
        return Of(user).OnFrameSent(*frame);
    }

    static void Install(nghttp2_session_callbacks* callbacks) {
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, BeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, Header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, FrameReceived);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, StreamClosed);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, FrameSent);
    }
};

void CH2Connection::InstallCallbacks(nghttp2_session_callbacks* callbacks) {
    CCallbacks::Install(callbacks);
}

// The pointer is borrowed from m_Streams and lasts until OnStreamClosed erases the entry. Null is
// ordinary: frames about the connection itself have stream id 0, which has no entry.
CH2Stream* CH2Connection::StreamOf(std::int32_t streamId) {
    auto it = m_Streams.find(streamId);
    return it == m_Streams.end() ? nullptr : it->second.get();
}

int CH2Connection::OnBeginHeaders(std::int32_t streamId) {
    auto stream = std::make_shared<CH2Stream>();
    stream->m_StreamId = streamId;
    stream->m_Begun = CClock::now();
    m_Streams.emplace(streamId, std::move(stream));
    // Zero means a stream is open; OnStreamClosed stores a time again when the last one goes.
    m_IdleSince.store(0, std::memory_order_relaxed);
    return 0;
}

// Fields are kept up to the head limits; beyond them the rest is decoded
// (the HPACK state must follow) and dropped, and the request answered with
// the page HTTP/1.1 would get.
int CH2Connection::OnHeader(CH2Stream& stream, std::string_view name, std::string_view value) {
    if (stream.m_State != CH2Stream::EState::Headers || stream.m_Problem != EErrorPage::None) return 0;
    const CHttpSettings& settings = m_Host.Settings();
    // Counted before anything is stored, and for pseudo-headers and cookies too: :method with GET
    // adds 7 + 3 + 32 = 42. Those two kinds do not enter m_Fields here, so the line limit below
    // does not see them.
    stream.m_ListBytes += name.size() + value.size() + kFieldOverhead;
    // Swapping with empty temporaries gives the memory back at once, where clear would keep the
    // capacity. The spans keep their offsets into the emptied text, so nothing may use them
    // afterwards: HeadComplete looks at m_Problem before it calls BuildHead.
    auto tooLong = [&](EErrorPage page) {
        stream.m_Problem = page;
        std::string().swap(stream.m_Text);
        std::vector<CH2Stream::CField>().swap(stream.m_Fields);
        std::string().swap(stream.m_Cookie);
        return 0;
    };
    if (stream.m_ListBytes > settings.m_MaxHeadBytes || stream.m_Fields.size() >= settings.m_MaxHeaderLines)
        return tooLong(EErrorPage::RequestTooLong);
    // Returns an offset, not a pointer, because a later append may move the text. With :method GET
    // first and :path /a next, the spans are 0 with length 3 and 3 with length 2.
    auto store = [&](std::string_view text) {
        auto at = static_cast<std::uint32_t>(stream.m_Text.size());
        stream.m_Text.append(text);
        return at;
    };
    if (!name.empty() && name.front() == ':') {
        CH2Stream::CSpan* span = nullptr;
        if (name == ":method") span = &stream.m_Method;
        if (name == ":path") {
            if (value.size() > std::min<std::size_t>(settings.m_MaxFieldBytes, kMaxValueLength))
                return tooLong(EErrorPage::UrlTooLong);
            span = &stream.m_Path;
        }
        if (name == ":authority") span = &stream.m_Authority;
        // :scheme is https on this connection, which nghttp2 has checked is there.
        if (span == nullptr) return 0;
        span->m_At = store(value);
        span->m_Length = static_cast<std::uint32_t>(value.size());
        span->m_Present = true;
        return 0;
    }
    if (name.size() + 2 + value.size() > settings.m_MaxFieldBytes) return tooLong(EErrorPage::RequestTooLong);
    // A cookie may come in crumbs; the application reads one header.
    if (name == "cookie") {
        // Crumbs a=1 and b=2 become a=1; b=2. They gather apart from m_Text because other fields
        // may come between them, and a stored value has to be one unbroken run.
        if (!stream.m_Cookie.empty()) stream.m_Cookie.append("; ");
        stream.m_Cookie.append(value);
        if (stream.m_Cookie.size() > kMaxValueLength) return tooLong(EErrorPage::RequestTooLong);
        return 0;
    }
    CH2Stream::CField field;
    field.m_Name = store(name);
    field.m_NameLength = static_cast<std::uint32_t>(name.size());
    field.m_Value = store(value);
    field.m_ValueLength = static_cast<std::uint32_t>(value.size());
    field.m_Id = KnownRequestHeaderId(name);
    stream.m_Fields.push_back(field);
    return 0;
}

int CH2Connection::OnFrameReceived(const nghttp2_frame& frame) {
    CH2Stream* stream = StreamOf(frame.hd.stream_id);
    if (stream == nullptr) return 0;
    bool ended = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
        // Set before HeadComplete, which may answer the stream at once: OnFrameSent resets a
        // stream whose response has ended while this is still false. No wake is needed, since no
        // application thread can know the request yet.
        stream->m_BodyDone = ended;
        HeadComplete(*stream);
        return 0;
    }
    // The end can come on the last DATA or on trailers. A reader may be waiting for bytes that
    // will not come, so it has to be woken to see the flag.
    if ((frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS) && ended) {
        stream->m_BodyDone = true;
        WakeWaiters();
    }
    return 0;
}

EErrorPage CH2Connection::BuildHead(CH2Stream& stream) {
    if (!stream.m_Method.m_Present || !stream.m_Path.m_Present) return EErrorPage::BadRequest;
    std::string& text = stream.m_Text;
    // The value is passed as an offset already in the text; only the name is appended. A view of
    // the value would dangle when that append moves the text.
    auto add = [&](std::string_view name, std::uint32_t value, std::uint32_t valueLength, int id) {
        CH2Stream::CField field;
        field.m_Name = static_cast<std::uint32_t>(text.size());
        field.m_NameLength = static_cast<std::uint32_t>(name.size());
        text.append(name);
        field.m_Value = value;
        field.m_ValueLength = valueLength;
        field.m_Id = id;
        stream.m_Fields.push_back(field);
    };
    if (!stream.m_Cookie.empty()) {
        auto at = static_cast<std::uint32_t>(text.size());
        text.append(stream.m_Cookie);
        add("cookie", at, static_cast<std::uint32_t>(stream.m_Cookie.size()), HttpHeaderCookie);
        std::string().swap(stream.m_Cookie);
    }
    // Counted before :authority is added, so one Host field beside :authority is accepted and
    // keeps its own value; two Host fields are refused.
    auto hosts = std::count_if(stream.m_Fields.begin(), stream.m_Fields.end(),
                               [](const CH2Stream::CField& field) { return field.m_Id == HttpHeaderHost; });
    if (hosts > 1) return EErrorPage::InvalidHostname;
    // The application reads the authority as the Host header.
    if (hosts == 0 && stream.m_Authority.m_Present)
        add("host", stream.m_Authority.m_At, stream.m_Authority.m_Length, HttpHeaderHost);

    // The text is complete: its address is the head's base from here on.
    std::unique_ptr<CRequestHead> head = TakeRequestHead();
    head->Reset();
    const char* base = text.data();
    for (const CH2Stream::CField& field : stream.m_Fields) {
        // A head that refuses a line is given back here, because the stream does not own it yet;
        // after the move below, Forget returns it.
        if (!head->AddLine(field.m_Id, std::string_view(base + field.m_Name, field.m_NameLength),
                           std::string_view(base + field.m_Value, field.m_ValueLength), base)) {
            GiveRequestHead(std::move(head));
            return EErrorPage::RequestTooLong;
        }
    }
    if (!head->GroupUnknown(base)) {
        GiveRequestHead(std::move(head));
        return EErrorPage::RequestTooLong;
    }
    head->m_Method = stream.m_Method.m_At;
    head->m_MethodLength = stream.m_Method.m_Length;
    head->m_Target = stream.m_Path.m_At;
    head->m_TargetLength = stream.m_Path.m_Length;
    head->m_Verb = VerbFromMethod(std::string_view(base + head->m_Method, head->m_MethodLength));
    head->m_HeadLength = static_cast<std::uint32_t>(text.size());
    head->m_CloseRequested = false;

    CCookInput input;
    input.m_Target = head->Text(base, head->m_Target, head->m_TargetLength);
    input.m_HasHost = head->Known(HttpHeaderHost).m_Count != 0;
    input.m_Host = stream.m_Authority.m_Present
                       ? std::string_view(base + stream.m_Authority.m_At, stream.m_Authority.m_Length)
                       : head->FirstValue(base, HttpHeaderHost);
    input.m_LocalPort = m_LocalPort;
    input.m_AllowAsterisk = head->m_Verb == HttpVerbOPTIONS;
    input.m_Secure = true;
    // Handed over before the checks that follow, so a page sent for a bad host or URL leaves the
    // record with the stream, and CookUrl writes straight into it.
    stream.m_Head = std::move(head);
    if (!input.m_HasHost) return EErrorPage::InvalidHostname;
    switch (CookUrl(input, stream.m_Head->m_Url, stream.m_Head->m_Scratch)) {
        case ECookError::None:
            return EErrorPage::None;
        case ECookError::InvalidHostname:
            return EErrorPage::InvalidHostname;
        case ECookError::UrlTooLong:
            return EErrorPage::UrlTooLong;
        case ECookError::InvalidUrl:
            return EErrorPage::InvalidUrl;
    }
    return EErrorPage::BadRequest;
}

void CH2Connection::HeadComplete(CH2Stream& stream) {
    if (stream.m_Problem != EErrorPage::None) return SendErrorPage(stream, stream.m_Problem);
    if (EErrorPage page = BuildHead(stream); page != EErrorPage::None) return SendErrorPage(stream, page);
    // The head is held until the stream ends, charged as an unfinished one.
    std::uint64_t held = stream.m_Text.capacity() + stream.m_Fields.capacity() * sizeof(CH2Stream::CField);
    if (!m_Host.ChargePending(held, false)) return SendErrorPage(stream, EErrorPage::ServiceUnavailable);
    stream.m_Charged += held;
    std::vector<CH2Stream::CField>().swap(stream.m_Fields);
    if (m_InQueue >= m_Host.Settings().m_Http2MaxStreams) return SendErrorPage(stream, EErrorPage::ServiceUnavailable);
    CRouteResult route = m_Host.Route(stream.m_Head->m_Url, m_Local.m_Any, m_LocalPort);
    if (route.m_Page != EErrorPage::None) return SendErrorPage(stream, route.m_Page);
    stream.m_Queue = route.m_Queue;
    stream.m_UrlContext = route.m_Context;
    // The id comes before the push because the queue entry carries it. From here OnData keeps body
    // bytes, unless a refused push ends in SendErrorPage, which sets m_Complete.
    stream.m_RequestId = m_Host.NewRequestId(m_Slot);
    const CHttpSettings& settings = m_Host.Settings();
    stream.m_Rate.Start(CClock::now(), settings.m_ReceiveGrace, settings.m_MinReceiveRate);
    bool wake = false;
    auto entry = std::make_shared<CH2QueuedStream>(shared_from_this(), stream.m_RequestId);
    // A receiver may take the entry the moment it is pushed, but it has to lock this connection to
    // reach the stream, so it finds m_Requests, m_InQueue and the state already filled in.
    if (stream.m_Queue->Push(std::move(entry), wake) != CRequestQueue::EPush::Queued) {
        stream.m_Queue = nullptr;
        return SendErrorPage(stream, EErrorPage::ServiceUnavailable);
    }
    ++m_InQueue;
    m_Requests.emplace(stream.m_RequestId, m_Streams.at(stream.m_StreamId));
    stream.m_State = CH2Stream::EState::Queued;
    if (wake) m_Wakes.push_back(stream.m_Queue);
}

// The connection's window is given back as DATA arrives, each stream's only
// as the application reads its body: streams whose requests wait in the
// queue, their windows full, never hold back the body a worker waits for.
// What they hold is bounded by their windows, and charged to the layer.
int CH2Connection::OnData(std::int32_t streamId, const char* data, std::size_t length) {
    // Ahead of every return, so bytes dropped below come back to the connection's window too. The
    // paths that drop them for a known stream also return its own window, as no reader will call
    // Consume for them.
    nghttp2_session_consume_connection(m_Session, length);
    CH2Stream* stream = StreamOf(streamId);
    if (stream == nullptr) return 0;
    // Nobody will read it: the response is complete, or the layer answered.
    if (stream->m_Complete || stream->m_RequestId == 0) {
        nghttp2_session_consume_stream(m_Session, streamId, length);
        return 0;
    }
    // Beyond the memory all unfinished requests may hold: the stream ends
    // (over HTTP/1.1 such a body gets 503).
    if (!m_Host.ChargePending(length, false)) {
        nghttp2_session_consume_stream(m_Session, streamId, length);
        Reset(*stream, NGHTTP2_ENHANCE_YOUR_CALM);
        return 0;
    }
    stream->m_Charged += length;
    if (stream->m_BodyTaken != 0 && stream->m_BodyTaken == stream->m_Body.size()) {
        stream->m_Body.clear();
        stream->m_BodyTaken = 0;
    }
    stream->m_Body.append(data, length);
    stream->m_Rate.Arrived(length, CClock::now());
    WakeWaiters();
    return 0;
}

void CH2Connection::Consume(CH2Stream& stream, std::size_t count) {
    if (count == 0) return;
    stream.m_BodyTaken += count;
    // With 300 of 1000 bytes read, the buffer keeps all 1000 and m_BodyTaken stands at 300; it is
    // emptied only when the two meet, which saves moving the unread rest.
    if (stream.m_BodyTaken == stream.m_Body.size()) {
        stream.m_Body.clear();
        stream.m_BodyTaken = 0;
    }
    // m_Charged also holds the head's share: with 5000 for the head and 1000 for the body, reading
    // 400 releases 400 and leaves 5600. The bound keeps the unsigned sum from wrapping once Forget
    // has cleared it.
    std::uint64_t release = std::min<std::uint64_t>(count, stream.m_Charged);
    m_Host.ReleasePending(release);
    stream.m_Charged -= release;
    if (!stream.m_Closed) nghttp2_session_consume_stream(m_Session, stream.m_StreamId, count);
}

// Lets go of what the stream holds while the record itself may live on in an application thread's
// hands. Erasing it from m_Streams is left to the caller. With m_Charged at zero and the
// unanswered mark cleared, a later Consume releases no memory a second time.
void CH2Connection::Forget(CH2Stream& stream) {
    std::string().swap(stream.m_Body);
    stream.m_BodyTaken = 0;
    m_Host.ReleasePending(stream.m_Charged);
    stream.m_Charged = 0;
    SetUnanswered(stream, false);
    stream.m_Closed = true;
    stream.m_Output.Clear();
    GiveRequestHead(std::move(stream.m_Head));
    if (stream.m_RequestId != 0) m_Requests.erase(stream.m_RequestId);
}

int CH2Connection::OnStreamClosed(std::int32_t streamId) {
    auto it = m_Streams.find(streamId);
    if (it == m_Streams.end()) return 0;
    CStreamPtr stream = it->second;  // an application thread may still hold it
    Forget(*stream);
    m_Streams.erase(it);
    if (m_Streams.empty()) {
        m_IdleStart = CClock::now();
        m_IdleSince.store(m_IdleStart.time_since_epoch().count(), std::memory_order_relaxed);
    }
    WakeWaiters();
    return 0;
}

// A response complete before its request: the client is told to stop
// sending the rest of the body, once the response's end is out.
int CH2Connection::OnFrameSent(const nghttp2_frame& frame) {
    if ((frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) ||
        (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
        return 0;
    CH2Stream* stream = StreamOf(frame.hd.stream_id);
    // When the client's side has ended as well, the stream closes by itself. NO_ERROR is the code
    // HTTP/2 gives a server for this, so that the client keeps the response it has.
    if (stream != nullptr && !stream->m_BodyDone) Reset(*stream, NGHTTP2_NO_ERROR);
    return 0;
}

// Only queues the RST_STREAM: the stream stays in m_Streams until the session reports it closed
// and OnStreamClosed runs, so callers may go on using the reference.
void CH2Connection::Reset(CH2Stream& stream, std::uint32_t error) {
    nghttp2_submit_rst_stream(m_Session, NGHTTP2_FLAG_NONE, stream.m_StreamId, error);
}

// Repeating a mark changes nothing, so the host's count goes up and down in pairs even when Forget
// clears a stream that is already answered.
void CH2Connection::SetUnanswered(CH2Stream& stream, bool unanswered) {
    if (stream.m_Unanswered == unanswered) return;
    stream.m_Unanswered = unanswered;
    m_Host.CountUnanswered(unanswered);
}

void CH2Connection::SendErrorPage(CH2Stream& stream, EErrorPage page) {
    stream.m_State = CH2Stream::EState::Answered;
    std::string text;
    AppendErrorPage(page, text);
    // The page is written as a whole HTTP/1.1 response, cut after its blank line: with that found
    // at 116, the head is the first 120 bytes, blank line included as MapResponseHead requires,
    // and the body starts at 120.
    std::size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end + 4);
    // The body is in the output and the response marked complete before the submission, because
    // the session may ask for the data in any later send. m_Complete also makes OnData drop what
    // the client still uploads.
    stream.m_Output.AppendBytes(text.data() + end + 4, text.size() - end - 4, false);
    stream.m_ResponseStart = CClock::now();
    stream.m_Complete = true;
    // If the HEADERS cannot be submitted, no page will go out, and the reset is what ends the
    // stream.
    if (SubmitResponse(stream, head, true) != NO_ERROR) Reset(stream, NGHTTP2_INTERNAL_ERROR);
}

}  // namespace Platform::Http
