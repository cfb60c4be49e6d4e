// An HTTP/2 connection's life and its transport: the session and its
// settings, the reads and writes through the TLS session, the one timer, and
// the end (see H2Connection.h).
#include "platform/http/H2Connection.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/RequestQueue.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

namespace {

// How often the timer looks at the connection's streams.
constexpr std::chrono::seconds kTick{1};
// Reads of one connection before its I/O thread serves the others.
constexpr int kReadsPerTurn = 16;
// Every response may take this long whatever its rate (as over HTTP/1.1).
constexpr std::chrono::seconds kMinSendTime{1};

}  // namespace

CH2Connection::CH2Connection(CConnectionHost& host, boost::asio::ip::tcp::socket socket,
                             std::unique_ptr<CTlsStream> tls)
    : m_Host(host),
      m_Socket(std::move(socket)),
      m_Executor(m_Socket.get_executor()),
      m_Tls(std::move(tls)),
      m_Timer(m_Executor) {}

// The last reference is gone: nothing else reaches the connection, and what
// its streams still hold goes back to the layer.
CH2Connection::~CH2Connection() {
    for (auto& entry : m_Streams) {
        SetUnanswered(*entry.second, false);
        m_Host.ReleasePending(entry.second->m_Charged);
    }
    if (m_Session != nullptr) nghttp2_session_del(m_Session);
}

void CH2Connection::Start(std::uint32_t slot, HTTP_CONNECTION_ID id, const boost::asio::ip::tcp::endpoint* knownLocal,
                          const boost::asio::ip::tcp::endpoint& remote) {
    {
        CMutexLock lock(m_Mutex);
        m_Slot = slot;
        m_ConnectionId = id;
        boost::system::error_code error;
        m_Socket.non_blocking(true, error);
        boost::asio::ip::tcp::endpoint local = knownLocal != nullptr ? *knownLocal : m_Socket.local_endpoint(error);
        if (error || !CreateSession()) return Abort();
        StoreAddress(local, m_Local, m_LocalLength);
        StoreAddress(remote, m_Remote, m_RemoteLength);
        m_LocalPort = local.port();
        m_IdleStart = m_WrittenAt = CClock::now();
        m_IdleSince.store(m_IdleStart.time_since_epoch().count(), std::memory_order_relaxed);
        ArmTimer();
        Flush();
        ReadMore();
    }
    WakeQueues();
}

bool CH2Connection::CreateSession() {
    const CHttpSettings& settings = m_Host.Settings();
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    InstallCallbacks(callbacks);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // The window is given back as the application reads the body.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_continuations(option, settings.m_Http2MaxContinuations);
    nghttp2_option_set_stream_reset_rate_limit(option, settings.m_Http2ResetBurst, settings.m_Http2ResetRate);
    nghttp2_option_set_max_outbound_ack(option, settings.m_Http2MaxOutboundAck);
    nghttp2_option_set_max_settings(option, settings.m_Http2MaxSettings);
    nghttp2_option_set_max_deflate_dynamic_table_size(option, settings.m_Http2HeaderTableBytes);
    int result = nghttp2_session_server_new2(&m_Session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (result != 0) {
        m_Session = nullptr;
        return false;
    }
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.m_Http2MaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.m_Http2StreamWindow},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, settings.m_Http2HeaderTableBytes},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(settings.m_MaxHeadBytes)},
    };
    if (nghttp2_submit_settings(m_Session, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0) return false;
    return nghttp2_session_set_local_window_size(m_Session, NGHTTP2_FLAG_NONE, 0,
                                                 static_cast<std::int32_t>(settings.m_Http2ConnectionWindow)) == 0;
}

// ---------------------------------------------------------------- transport

void CH2Connection::ReadMore() {
    if (m_Dead || m_ReadPending) return;
    char* buffer = CTlsStream::Scratch();
    for (int round = 0; round < kReadsPerTurn; ++round) {
        ssize_t count = m_Tls->Read(buffer, CTlsStream::kRecord);
        if (count > 0) {
            // The session takes all of it, or fails the connection. What it
            // answers goes out once the socket has nothing more to read: one
            // write for the many streams one read can open.
            auto used = nghttp2_session_mem_recv(m_Session, reinterpret_cast<const std::uint8_t*>(buffer),
                                                 static_cast<std::size_t>(count));
            if (used < 0) return Abort();
            if (m_Dead) return;
            continue;
        }
        if (count == 0 || !WouldBlock(errno)) return Abort();
        // What the read waits for is the read's own: the flush's write may
        // leave the TLS session wanting to write, and the read would then
        // wait for a socket that takes bytes instead of one that has some.
        bool readWantsWrite = m_Tls->WantsWrite();
        Flush();
        if (m_Dead) return;
        m_ReadPending = true;
        m_Socket.async_wait(
            readWantsWrite ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
            [self = shared_from_this()](const boost::system::error_code& error) { self->OnReadable(error); });
        return;
    }
    // A client that keeps sending does not keep the I/O thread from the others.
    Flush();
    if (m_Dead) return;
    m_ReadPending = true;
    boost::asio::post(m_Executor, [self = shared_from_this()] { self->OnReadable({}); });
}

void CH2Connection::OnReadable(const boost::system::error_code& error) {
    {
        CMutexLock lock(m_Mutex);
        m_ReadPending = false;
        if (m_Dead) return;
        if (error) return Abort();
        ReadMore();
    }
    WakeQueues();
}

void CH2Connection::Flush() {
    if (m_Dead || m_Session == nullptr) return;
    bool produced = false;
    for (;;) {
        if (m_PendingAt == m_Pending.size()) {
            m_Pending.clear();
            m_PendingAt = 0;
            // Frames go out together, as much as one TLS write takes: a
            // send per 256 KiB of a large body, not per 16 KiB frame.
            while (m_Pending.size() < CTlsStream::kBatch) {
                const std::uint8_t* data = nullptr;
                auto count = nghttp2_session_mem_send(m_Session, &data);
                if (count < 0) return Abort();
                if (count == 0) break;
                m_Pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count));
                produced = true;
            }
            if (m_Pending.empty()) break;
        }
        // The I/O thread waits for the socket already and writes on then.
        if (m_WritePending) break;
        ssize_t count = m_Tls->Write(m_Pending.data() + m_PendingAt, m_Pending.size() - m_PendingAt);
        if (count > 0) {
            m_PendingAt += static_cast<std::size_t>(count);
            m_WrittenAt = CClock::now();
            continue;
        }
        if (count < 0 && WouldBlock(errno)) {
            m_WritePending = true;
            m_Socket.async_wait(
                m_Tls->WantsWrite() ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
                [self = shared_from_this()](const boost::system::error_code& error) { self->OnWritable(error); });
            break;
        }
        return Abort();
    }
    if (produced) WakeWaiters();
    // GOAWAY sent or received and no stream left, or the session failed:
    // once everything is out, the connection is over.
    if (m_PendingAt == m_Pending.size() && nghttp2_session_want_read(m_Session) == 0 &&
        nghttp2_session_want_write(m_Session) == 0) {
        m_Tls->Shutdown();
        Abort();
    }
}

void CH2Connection::FlushSoon() {
    if (m_FlushPosted || m_Dead) return;
    m_FlushPosted = true;
    boost::asio::post(m_Executor, [self = shared_from_this()] {
        {
            CMutexLock lock(self->m_Mutex);
            self->m_FlushPosted = false;
            self->Flush();
        }
        self->WakeQueues();
    });
}

void CH2Connection::OnWritable(const boost::system::error_code& error) {
    {
        CMutexLock lock(m_Mutex);
        m_WritePending = false;
        if (m_Dead) return;
        if (error) return Abort();
        Flush();
    }
    WakeQueues();
}

void CH2Connection::WakeQueues() {
    std::vector<CRequestQueue*> wakes;
    {
        CMutexLock lock(m_Mutex);
        if (m_Wakes.empty()) return;
        wakes.swap(m_Wakes);
    }
    for (CRequestQueue* queue : wakes) queue->Wake();
}

// ---------------------------------------------------------------- ending

void CH2Connection::GoAway(std::uint32_t error) {
    if (m_Dead || m_GoingAway) return;
    m_GoingAway = true;
    nghttp2_session_terminate_session(m_Session, error);
    Flush();
}

void CH2Connection::Abort() {
    if (m_Dead) return;
    m_Dead = true;
    boost::system::error_code ignored;
    m_Timer.cancel();
    m_Socket.close(ignored);
    for (auto& entry : m_Streams) {
        CH2Stream& stream = *entry.second;
        SetUnanswered(stream, false);
        m_Host.ReleasePending(stream.m_Charged);
        stream.m_Charged = 0;
        stream.m_Closed = true;
        stream.m_Output.Clear();
    }
    m_Streams.clear();
    m_Requests.clear();
    m_Pending.clear();
    m_PendingAt = 0;
    m_IdleSince.store(0, std::memory_order_relaxed);
    m_Host.ConnectionEnded(m_Slot, this);
    WakeWaiters();
}

void CH2Connection::Close() {
    CMutexLock lock(m_Mutex);
    Abort();
}

bool CH2Connection::CloseIfIdle() {
    CMutexLock lock(m_Mutex);
    if (m_Dead || !m_Streams.empty()) return false;
    GoAway(NGHTTP2_NO_ERROR);
    Abort();
    return true;
}

bool CH2Connection::Delivering() {
    CMutexLock lock(m_Mutex);
    if (m_Dead) return false;
    if (m_PendingAt != m_Pending.size() || m_FlushPosted) return true;
    return std::any_of(m_Streams.begin(), m_Streams.end(),
                       [](const auto& entry) { return entry.second->m_Complete && !entry.second->m_Output.Empty(); });
}

void CH2Connection::Abandon(const CRequestQueue& queue) {
    CMutexLock lock(m_Mutex);
    if (m_Dead) return;
    for (auto& entry : m_Streams) {
        CH2Stream& stream = *entry.second;
        if (stream.m_Queue != &queue || stream.m_State == CH2Stream::EState::Headers ||
            stream.m_State == CH2Stream::EState::Answered)
            continue;
        stream.m_State = CH2Stream::EState::Answered;
        SetUnanswered(stream, false);
        Reset(stream, NGHTTP2_CANCEL);
    }
    FlushSoon();
}

// ---------------------------------------------------------------- the timer

void CH2Connection::ArmTimer() {
    m_Timer.expires_after(kTick);
    m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) { self->OnTimer(error); });
}

void CH2Connection::OnTimer(const boost::system::error_code& error) {
    CMutexLock lock(m_Mutex);
    if (error || m_Dead) return;
    const CHttpSettings& settings = m_Host.Settings();
    CClock::time_point now = CClock::now();
    // A client that takes nothing we write is cut as at the send rate: what
    // one record holds must go within the time the rate allows for it.
    auto stalled = kMinSendTime + std::chrono::milliseconds(CTlsStream::kRecord * 1000 /
                                                            std::max<std::uint64_t>(1, settings.m_MinSendRate));
    if (m_PendingAt != m_Pending.size() && now - m_WrittenAt >= stalled) return Abort();
    // A connection that went away with no stream left and still has not
    // ended, its GOAWAY not taken: cut.
    if (m_GoingAway && m_Streams.empty() && now - m_WrittenAt >= stalled) return Abort();
    if (m_Streams.empty() && now - m_IdleStart >= settings.m_IdleConnection) {
        GoAway(NGHTTP2_NO_ERROR);
        if (m_Dead) return;
    }
    CheckStreams(now);
    Flush();
    if (!m_Dead) ArmTimer();
}

void CH2Connection::CheckStreams(CClock::time_point now) {
    const CHttpSettings& settings = m_Host.Settings();
    std::uint64_t rate = std::max<std::uint64_t>(1, settings.m_MinSendRate);
    std::vector<CH2Stream*> late;
    for (auto& entry : m_Streams) {
        CH2Stream& stream = *entry.second;
        // A header block that never ends holds the whole connection: no
        // other frame may come between its parts.
        if (stream.m_State == CH2Stream::EState::Headers) {
            if (now - stream.m_Begun >= settings.m_HeaderWait) return GoAway(NGHTTP2_PROTOCOL_ERROR);
            continue;
        }
        // A body that stopped while the application waits for it (nothing
        // unread: the client is not held back by the window).
        bool bodyLate = !stream.m_BodyDone && !stream.m_Complete && stream.Unread() == 0 &&
                        stream.m_Rate.Deadline(settings.m_EntityBody) <= now;
        // A response the client does not take at the minimum rate, counted
        // from its start over what the client took, as over HTTP/1.1: when
        // a window it holds at zero is why. (A socket that takes nothing is
        // the connection's own check, above.)
        bool windowShut = nghttp2_session_get_stream_remote_window_size(m_Session, stream.m_StreamId) <= 0 ||
                          nghttp2_session_get_remote_window_size(m_Session) <= 0;
        bool sendLate = !stream.m_Output.Empty() && windowShut &&
                        now >= stream.m_ResponseStart +
                                   std::max<CClock::duration>(
                                       kMinSendTime, std::chrono::milliseconds(stream.m_TakenBytes * 1000 / rate));
        if (bodyLate || sendLate) late.push_back(&stream);
    }
    for (CH2Stream* stream : late) {
        stream->m_Output.Clear();
        Reset(*stream, NGHTTP2_CANCEL);
    }
    if (!late.empty()) WakeWaiters();
}

}  // namespace Platform::Http
