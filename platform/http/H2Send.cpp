// The application's operations on an HTTP/2 stream: the request written into
// its buffer, the body read as it arrives, and the response handed to the
// session, its body copied into the stream's output (files by descriptor),
// from which the session's data source fills DATA frames as the client's
// windows allow.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/http/ConnectionHost.h"
#include "platform/http/H2Connection.h"
#include "platform/http/H2Fields.h"
#include "platform/http/RequestWriter.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

namespace {

// The copies of unsent bodies one connection holds before an application's
// next send waits: as for an HTTP/1.1 connection.
constexpr std::uint64_t kOutputBound = std::uint64_t{256} << 10;
// How often a waiting application thread looks at its stream again, should
// a wake-up have been missed.
constexpr std::chrono::seconds kWaitCheck{1};

}  // namespace

// ---------------------------------------------------------------- the queue's entry

ULONG CH2QueuedStream::Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                               ULONG* bytes) {
    // A null id means the receiver is taking this entry off the queue, so the id stored at
    // construction names the request. A real id is a repeat fetch of a request whose first buffer
    // was too small, and goes through the path that leaves the queue count alone.
    if (id == HTTP_NULL_ID) return m_Connection->DeliverQueued(queue, m_RequestId, flags, buffer, length, bytes);
    return m_Connection->Deliver(queue, id, flags, buffer, length, bytes);
}

ULONG CH2QueuedStream::ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer,
                                   ULONG length, ULONG* bytes) {
    // The caller's id is passed on, not the stored one: the connection looks the stream up by it
    // on each call.
    return m_Connection->ReceiveBody(queue, id, flags, buffer, length, bytes);
}

ULONG CH2QueuedStream::SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags,
                                    const HTTP_RESPONSE& response, ULONG* bytesSent) {
    return m_Connection->SendResponse(queue, id, flags, response, bytesSent);
}

ULONG CH2QueuedStream::SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                                const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) {
    return m_Connection->SendBody(queue, id, flags, count, chunks, bytesSent);
}

// Abandon and Close pass no request id, so they act on the connection as a whole and not on this
// entry's stream alone.
void CH2QueuedStream::Abandon(const CRequestQueue& queue) {
    m_Connection->Abandon(queue);
}

void CH2QueuedStream::Close() {
    m_Connection->Close();
}

// ---------------------------------------------------------------- delivery

CH2Connection::CStreamPtr CH2Connection::FindRequest(const CRequestQueue& queue, HTTP_REQUEST_ID id) {
    // The caller must hold m_Mutex. A dead connection, an unknown id and a request that belongs to
    // another queue all give null, so one queue's handle cannot reach another queue's request.
    if (m_Dead) return nullptr;
    auto it = m_Requests.find(id);
    if (it == m_Requests.end() || it->second->m_Queue != &queue) return nullptr;
    return it->second;
}

ULONG CH2Connection::Deliver(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer, ULONG length,
                             ULONG* bytes) {
    CMutexLock lock(m_Mutex);
    CStreamPtr stream = FindRequest(queue, id);
    // Only a request left in MoreData by an earlier attempt can be fetched by id. One still Queued
    // has to be taken through its queue entry, and one already delivered is not delivered twice.
    if (!stream || stream->m_State != CH2Stream::EState::MoreData) return ERROR_CONNECTION_INVALID;
    return DeliverStream(*stream, flags, buffer, length, bytes);
}

ULONG CH2Connection::DeliverQueued(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer,
                                   ULONG length, ULONG* bytes) {
    ULONG result = ERROR_CONNECTION_INVALID;
    {
        CMutexLock lock(m_Mutex);
        // Called once for each entry a receiver takes, live or not.
        if (m_InQueue > 0) --m_InQueue;
        CStreamPtr stream = FindRequest(queue, id);
        // An entry can outlive its stream, so the state is checked again here; a stale entry only
        // lowers the count and reports ERROR_CONNECTION_INVALID.
        if (stream && stream->m_State == CH2Stream::EState::Queued)
            result = DeliverStream(*stream, flags, buffer, length, bytes);
    }
    return result;
}

// Runs with m_Mutex held. It measures first and writes only if the whole request fits, so a failed
// attempt takes nothing from the body and the same request can be delivered again.
ULONG CH2Connection::DeliverStream(CH2Stream& stream, ULONG flags, void* buffer, ULONG length, ULONG* bytes) {
    CRequestIdentity identity;
    identity.m_ConnectionId = m_ConnectionId;
    identity.m_RequestId = stream.m_RequestId;
    identity.m_UrlContext = stream.m_UrlContext;
    identity.m_Remote = &m_Remote;
    identity.m_RemoteLength = m_RemoteLength;
    identity.m_Local = &m_Local;
    identity.m_LocalLength = m_LocalLength;
    identity.m_Ssl = &m_Tls->Facts();
    identity.m_Http2 = true;
    CRequestBody body;
    // Without one of these flags the body view stays empty, and the application has to fetch the
    // body through ReceiveBody.
    if ((flags & (HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY | HTTP_RECEIVE_REQUEST_FLAG_FLUSH_BODY)) != 0) {
        body.m_Bytes = stream.m_Body.data() + stream.m_BodyTaken;
        body.m_Length = stream.Unread();
    }
    // With 10 unread bytes and the body finished, a delivery without the copy flag has length 0
    // and reports more to come, since 10 > 0; with the flag, 10 > 10 is false and the request is
    // whole.
    body.m_More = !stream.m_BodyDone || stream.Unread() > body.m_Length;
    const char* base = stream.m_Text.data();
    std::size_t needed = MeasureRequest(*stream.m_Head, base, identity, body);
    *bytes = static_cast<ULONG>(needed);
    if (needed > length) {
        std::memset(buffer, 0, std::min<std::size_t>(length, sizeof(HTTP_REQUEST)));
        auto* request = static_cast<HTTP_REQUEST*>(buffer);
        request->ConnectionId = m_ConnectionId;
        request->RequestId = stream.m_RequestId;
        // This state is what lets Deliver accept the id on the next call, made with a buffer of
        // the size reported in bytes.
        stream.m_State = CH2Stream::EState::MoreData;
        return ERROR_MORE_DATA;
    }
    WriteRequest(*stream.m_Head, base, identity, body, buffer);
    // Consumed only after WriteRequest has copied the bytes out, because the body view points
    // straight into m_Body.
    Consume(stream, body.m_Length);
    stream.m_State = CH2Stream::EState::Application;
    SetUnanswered(stream, true);
    // Only a window given back for the body has to go out now; a post per
    // request cost the I/O thread a wake-up for nothing.
    if (body.m_Length != 0) FlushSoon();
    return NO_ERROR;
}

// ---------------------------------------------------------------- the body

ULONG CH2Connection::ReceiveBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, void* buffer,
                                 ULONG length, ULONG* bytes) {
    CMutexLock lock(m_Mutex);
    *bytes = 0;
    CStreamPtr stream = FindRequest(queue, id);
    // The body can still be read after the response has begun, but not once the last send is in:
    // FinishResponse has given the unread rest back by then.
    if (!stream || stream->m_Complete ||
        (stream->m_State != CH2Stream::EState::Application && stream->m_State != CH2Stream::EState::Answered))
        return ERROR_CONNECTION_INVALID;
    // End of body is reported only when no byte is left and no more will come; a body that is
    // merely late leads to the wait below.
    if (stream->m_BodyDone && stream->Unread() == 0) return ERROR_HANDLE_EOF;
    bool fill = (flags & HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER) != 0;
    auto* target = static_cast<char*>(buffer);
    std::size_t got = 0;
    // With length 100 and 40 bytes unread, the first pass copies 40. Without the fill flag the
    // call then returns 40; with it, the loop waits until 100 are copied or the body ends. The
    // source address is worked out anew on each pass, since m_Body may change during a wait.
    while (got < length) {
        if (stream->Unread() != 0) {
            auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length - got, stream->Unread()));
            std::memcpy(target + got, stream->m_Body.data() + stream->m_BodyTaken, count);
            got += count;
            Consume(*stream, count);
            continue;
        }
        if (stream->m_BodyDone || (got != 0 && !fill)) break;
        // The window given back goes out before the wait for what it lets come.
        FlushSoon();
        // The wait lets go of the lock so that the I/O side can append body data; the stream's
        // state therefore has to be checked again afterwards.
        lock.WaitFor(m_Changed, kWaitCheck);
        if (m_Dead || stream->m_Closed) return ERROR_CONNECTION_INVALID;
    }
    FlushSoon();
    *bytes = static_cast<ULONG>(got);
    return NO_ERROR;
}

// ---------------------------------------------------------------- the response

ULONG CH2Connection::SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags,
                                  const HTTP_RESPONSE& response, ULONG* bytesSent) {
    CMutexLock lock(m_Mutex);
    if (bytesSent != nullptr) *bytesSent = 0;
    CStreamPtr stream = FindRequest(queue, id);
    if (!stream) return ERROR_CONNECTION_INVALID;
    // A second response, or one sent while another thread waits inside a send, is a misuse by the
    // caller and gets ERROR_INVALID_PARAMETER. A request not yet delivered gets
    // ERROR_CONNECTION_INVALID instead.
    if (stream->m_State == CH2Stream::EState::Answered || stream->m_SenderBusy) return ERROR_INVALID_PARAMETER;
    if (stream->m_State != CH2Stream::EState::Application) return ERROR_CONNECTION_INVALID;
    std::vector<CBodyPiece> pieces;
    std::uint64_t total = 0;
    // Chunks and head are checked before any stream state changes, so after a failure here or in
    // AppendResponseHead the request is still unanswered and the application can send another
    // response.
    if (ULONG result = ResolveChunks(response.pEntityChunks, response.EntityChunkCount, pieces, total);
        result != NO_ERROR)
        return result;
    bool complete = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
    CRequestFacts facts;
    facts.m_IsHead = stream->m_Head->m_Verb == HttpVerbHEAD;
    std::string head;
    CResponsePlan plan;
    if (ULONG result = AppendResponseHead(response, flags, facts, complete, total, head, plan); result != NO_ERROR)
        return result;
    // From here on the request counts as answered whatever happens; later failures reset the
    // stream, as no second response would be accepted.
    stream->m_State = CH2Stream::EState::Answered;
    SetUnanswered(*stream, false);
    stream->m_ResponseStart = CClock::now();
    stream->m_Plan = plan;
    stream->m_SendBody = plan.m_SendBody;
    // A login that authenticates the connection cannot go on over HTTP/2,
    // where the connection carries other requests too: the client retries
    // it over HTTP/1.1.
    const HTTP_KNOWN_HEADER& challenge = response.Headers.KnownHeaders[HttpHeaderWwwAuthenticate];
    std::string_view offered = challenge.RawValueLength == 0
                                   ? std::string_view()
                                   : std::string_view(challenge.pRawValue, challenge.RawValueLength);
    if (NeedsHttp11(response.StatusCode, offered)) {
        // Nothing of this response is sent, yet the call succeeds with bytesSent at 0. Marking it
        // complete makes a following SendBody fail with ERROR_CONNECTION_INVALID.
        stream->m_Complete = true;
        Reset(*stream, NGHTTP2_HTTP_1_1_REQUIRED);
        FlushSoon();
        return NO_ERROR;
    }
    // The body is queued before the response is submitted, so the data source finds bytes at its
    // first call and need not defer.
    if (stream->m_SendBody && !Enqueue(*stream, pieces)) {
        Reset(*stream, NGHTTP2_INTERNAL_ERROR);
        FlushSoon();
        return ERROR_CONNECTION_INVALID;
    }
    // The running total that FinishResponse compares with the declared length; it stays 0 when the
    // plan sends no body.
    stream->m_BodySent = stream->m_SendBody ? total : 0;
    stream->m_Complete = complete;
    // A response with nothing more to come ends with its HEADERS frame.
    if (ULONG result = SubmitResponse(*stream, head, stream->m_SendBody || !complete); result != NO_ERROR) {
        Reset(*stream, NGHTTP2_INTERNAL_ERROR);
        FlushSoon();
        return result;
    }
    // Comes after the submit, since it may reset the stream or announce the end of the connection.
    if (complete) FinishResponse(*stream, flags);
    // Flushed before AwaitRoom: output leaves only through the session, so waiting first could
    // hold the thread for room that nothing makes.
    FlushSoon();
    if (!AwaitRoom(lock, stream)) return ERROR_CONNECTION_INVALID;
    // Counts the head's text plus the chunks' bytes, not the frames on the wire, and is capped to
    // fit a ULONG: a 5 GiB body reports 4294967295.
    if (bytesSent != nullptr)
        *bytesSent = static_cast<ULONG>(std::min<std::uint64_t>(head.size() + total, 0xFFFFFFFFu));
    return NO_ERROR;
}

ULONG CH2Connection::SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                              const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) {
    CMutexLock lock(m_Mutex);
    if (bytesSent != nullptr) *bytesSent = 0;
    CStreamPtr stream = FindRequest(queue, id);
    if (!stream) return ERROR_CONNECTION_INVALID;
    // Sending a body before its response, or while another thread is in a send, is
    // ERROR_INVALID_PARAMETER; after the last send it is ERROR_CONNECTION_INVALID.
    if (stream->m_State != CH2Stream::EState::Answered || stream->m_Complete || stream->m_SenderBusy)
        return stream->m_State == CH2Stream::EState::Application || stream->m_SenderBusy ? ERROR_INVALID_PARAMETER
                                                                                         : ERROR_CONNECTION_INVALID;
    std::vector<CBodyPiece> pieces;
    std::uint64_t total = 0;
    if (ULONG result = ResolveChunks(chunks, count, pieces, total); result != NO_ERROR) return result;
    // When the response carries no body, the chunks are resolved for errors but then dropped, and
    // bytesSent stays 0.
    if (stream->m_SendBody && !pieces.empty()) {
        if (!Enqueue(*stream, pieces)) {
            Reset(*stream, NGHTTP2_INTERNAL_ERROR);
            FlushSoon();
            return ERROR_CONNECTION_INVALID;
        }
        stream->m_BodySent += total;
        if (bytesSent != nullptr) *bytesSent = static_cast<ULONG>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
    }
    // A call with no chunks and no MORE_DATA flag is a valid way to end the response.
    if ((flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0) FinishResponse(*stream, flags);
    FlushSoon();
    if (!AwaitRoom(lock, stream)) return ERROR_CONNECTION_INVALID;
    return NO_ERROR;
}

void CH2Connection::FinishResponse(CH2Stream& stream, ULONG flags) {
    // Set before the resume, because the data source reads it to decide between ending the stream
    // and deferring again.
    stream.m_Complete = true;
    // If the output had already drained, no later enqueue would wake the data source; resuming it
    // lets it return 0 bytes with the end flag.
    if (stream.m_Deferred) {
        stream.m_Deferred = false;
        nghttp2_session_resume_data(m_Session, stream.m_StreamId);
    }
    // A body shorter or longer than its Content-Length would leave the
    // client with a broken response: the stream is reset instead.
    if (stream.m_Plan.m_HasLength && stream.m_SendBody && stream.m_BodySent != stream.m_Plan.m_Length)
        Reset(stream, NGHTTP2_INTERNAL_ERROR);
    // The connection ends once its streams have: GOAWAY now, no new stream.
    if ((flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0 && !m_GoingAway) {
        // Keeps a second disconnecting response from submitting another GOAWAY.
        m_GoingAway = true;
        nghttp2_submit_goaway(m_Session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m_Session),
                              NGHTTP2_NO_ERROR, nullptr, 0);
    }
    // What the body's reader did not take is given back: nobody reads it now.
    Consume(stream, stream.Unread());
}

ULONG CH2Connection::SubmitResponse(CH2Stream& stream, const std::string& head, bool withBody) {
    std::vector<CH2Field> fields;
    if (!MapResponseHead(head, fields)) return ERROR_INVALID_PARAMETER;
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    // The list points into the strings of fields, which must stay unchanged until the submit has
    // copied them.
    for (CH2Field& field : fields)
        list.push_back({reinterpret_cast<std::uint8_t*>(field.m_Name.data()),
                        reinterpret_cast<std::uint8_t*>(field.m_Value.data()), field.m_Name.size(),
                        field.m_Value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    // The session keeps this address for later reads, so the stream must stay in place while its
    // body is being sent.
    provider.source.ptr = &stream;
    provider.read_callback = &CH2Connection::ReadData;
    if (nghttp2_submit_response(m_Session, stream.m_StreamId, list.data(), list.size(),
                                withBody ? &provider : nullptr) != 0)
        return ERROR_CONNECTION_INVALID;
    return NO_ERROR;
}

bool CH2Connection::Enqueue(CH2Stream& stream, const std::vector<CBodyPiece>& pieces) {
    for (const CBodyPiece& piece : pieces) {
        if (piece.IsFile()) {
            // Pieces before the failing one stay queued, so both callers reset the stream rather
            // than send a body with a gap.
            if (!stream.m_Output.AppendFile(piece.m_Fd, piece.m_Offset, piece.m_Length)) return false;
        } else {
            stream.m_Output.AppendBytes(piece.m_Bytes, static_cast<std::size_t>(piece.m_Length), false);
        }
    }
    // Resumed only if bytes are really there; otherwise the data source would be called just to
    // defer again.
    if (stream.m_Deferred && !stream.m_Output.Empty()) {
        stream.m_Deferred = false;
        nghttp2_session_resume_data(m_Session, stream.m_StreamId);
    }
    return true;
}

std::uint64_t CH2Connection::Copied() const {
    std::uint64_t copied = 0;
    // Summed over all streams, as the bound applies to the connection and not to one stream.
    for (const auto& entry : m_Streams) copied += entry.second->m_Output.Copied();
    return copied;
}

// The output shrinks as the client's windows open; a stream reset or a
// connection that ended lets the sender go with a failure. A stream whose
// own bytes have all gone to the session goes on: another stream's client
// that takes nothing holds back only its own sender.
bool CH2Connection::AwaitRoom(CMutexLock& lock, const CStreamPtr& stream) {
    // With 200 KiB copied for one stream and 100 KiB for another, the 300 KiB exceed the 256 KiB
    // bound, and a sender waits while its own output holds anything.
    while (Copied() > kOutputBound && !stream->m_Output.Empty()) {
        if (m_Dead || stream->m_Closed) break;
        // The wait releases the lock, so this flag turns away another thread's send on the same
        // stream meanwhile.
        stream->m_SenderBusy = true;
        lock.WaitFor(m_Changed, kWaitCheck);
        stream->m_SenderBusy = false;
    }
    // A closed stream counts as success if its output had drained, since the session had taken the
    // bytes by then.
    return !m_Dead && !(stream->m_Closed && !stream->m_Output.Empty());
}

ssize_t CH2Connection::ReadData(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source,
                                void* user) NO_THREAD_SAFETY_ANALYSIS {
    auto& connection = *static_cast<CH2Connection*>(user);
    // The session calls back through a C function pointer that the lock analysis cannot follow, so
    // the lock held by the caller is asserted at run time.
    connection.m_Mutex.AssertHeld();
    return connection.ProduceData(*static_cast<CH2Stream*>(source->ptr), buffer, length, flags);
}

ssize_t CH2Connection::ProduceData(CH2Stream& stream, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
    std::size_t used = 0;
    COutput& output = stream.m_Output;
    // Fills one frame from as many items as fit. With room for 16384 bytes and items of 10000 and
    // 20000, it takes 10000, then 6384, and leaves 13616 at the front.
    while (used < length && !output.Empty()) {
        COutput::CItem& item = output.Front();
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(item.Remaining(), length - used));
        if (!item.IsFile()) {
            std::memcpy(buffer + used, item.m_Bytes.data() + item.m_Offset, take);
            item.m_Offset += take;
        } else {
            for (std::size_t done = 0; done < take;) {
                // pread may return less than asked, hence the loop; it also leaves the
                // descriptor's own position alone. The item's offset moves only after the whole
                // slice is read, so done is added here.
                ssize_t count =
                    ::pread(item.m_Fd, buffer + used + done, take - done, static_cast<off_t>(item.m_FileOffset + done));
                if (count < 0 && errno == EINTR) continue;
                // A file shorter than its range: the response cannot be finished.
                if (count <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                done += static_cast<std::size_t>(count);
            }
            item.m_FileOffset += take;
            item.m_FileLength -= take;
        }
        // Told before the item is popped, while the front item is still the one the bytes came
        // from.
        output.Consumed(take);
        used += take;
        if (item.Remaining() == 0) output.PopFront();
    }
    stream.m_TakenBytes += used;
    if (output.Empty()) {
        // The end flag goes out with the last bytes, which saves an empty DATA frame when the
        // final send was already in.
        if (stream.m_Complete) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(used);
        }
    }
    if (used == 0) {
        // After a deferral the session does not ask again until it is resumed; this flag tells
        // Enqueue and FinishResponse that they must do so.
        stream.m_Deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(used);
}

}  // namespace Platform::Http
