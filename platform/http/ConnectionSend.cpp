// Sending a response: written at once by the calling thread as far as the
// socket takes it, the rest held as the layer's output, whose flush the
// calling thread starts and the I/O threads carry on, over TCP or a batch of
// records at a time over TLS; the bound on the output that holds an
// application's next send back; and the minimum send rate that bounds both.
#include "platform/http/Connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

namespace {

constexpr std::size_t kMaxIov = 64;
// An application thread whose response fills the socket waits for it to
// take more, and sends on itself, as long as the client keeps up: each wait
// at most kSenderWaitMs, and no longer than kSenderTime in one call. A slower
// client, or a longer response, gets the rest sent by the I/O threads, and
// so does a rest of file ranges at once while other requests are unanswered.
constexpr int kSenderWaitMs = 10;
constexpr std::chrono::milliseconds kSenderTime{1000};
// Every response may take this long whatever its rate; a client that keeps
// just above the rate is looked at again this often.
constexpr std::chrono::seconds kMinSendTime{1};
constexpr std::chrono::milliseconds kSendCheck{250};
// The copies the layer holds for one connection's client before the
// application's next send waits for it: a client that reads nothing costs
// this and the rest of one call, not all the application streams to it.
constexpr std::uint64_t kOutputBound = std::uint64_t{256} << 10;

// What one sendfile call is given of a file range, ending where the
// response's bytes reach a multiple of it: a head of any length ahead of the
// file leaves the later calls' boundaries where they would be without it.
// One call for the whole range, or pieces not so aligned, run at half the
// rate for one loopback download here (the receiver then sleeps ten times as
// often); lighttpd sends the same way.
constexpr std::uint64_t kFileSend = std::uint64_t{256} << 10;

// A file rest at least this long is flushed by a bulk thread: moving the
// socket's wait there costs two epoll calls, nothing next to what sending
// a megabyte costs.
constexpr std::uint64_t kBulkRest = std::uint64_t{1} << 20;

// The most of a file range `rest` long to send at `position`, the count of
// the response's bytes already written.
std::size_t FileSendSize(std::uint64_t position, std::uint64_t rest) {
    return static_cast<std::size_t>(std::min(rest, kFileSend - position % kFileSend));
}

// All of [offset, offset + length) of a file; false when it cannot be read
// or is shorter.
bool ReadRange(int fd, std::uint64_t offset, char* target, std::size_t length) {
    for (std::size_t done = 0; done < length;) {
        ssize_t count = ::pread(fd, target + done, length - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Copies what is left of `pieces` from [index, offset), up to `room` bytes:
// the plaintext of one TLS record. -1 when a file cannot be read or is
// shorter than its range.
ssize_t GatherPieces(const std::vector<CBodyPiece>& pieces, std::size_t index, std::uint64_t offset, char* target,
                     std::size_t room) {
    std::size_t used = 0;
    for (; index < pieces.size() && used < room; ++index, offset = 0) {
        const CBodyPiece& piece = pieces[index];
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.m_Length - offset, room - used));
        if (!piece.IsFile()) {
            std::memcpy(target + used, piece.m_Bytes + offset, take);
        } else {
            if (!ReadRange(piece.m_Fd, piece.m_Offset + offset, target + used, take)) return -1;
        }
        used += take;
    }
    return static_cast<ssize_t>(used);
}

// The same over what the layer holds to send.
ssize_t GatherOutput(const COutput& output, char* target, std::size_t room) {
    std::size_t used = 0;
    for (const COutput::CItem& item : output.Items()) {
        if (used == room) break;
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(item.Remaining(), room - used));
        if (!item.IsFile()) {
            std::memcpy(target + used, item.m_Bytes.data() + item.m_Offset, take);
        } else {
            if (!ReadRange(item.m_Fd, item.m_FileOffset, target + used, take)) return -1;
        }
        used += take;
    }
    return static_cast<ssize_t>(used);
}

// Zero-length memory pieces cost nothing to hand over.
bool OnlyFilesFrom(const std::vector<CBodyPiece>& pieces, std::size_t index) {
    return std::all_of(pieces.begin() + static_cast<std::ptrdiff_t>(index), pieces.end(),
                       [](const CBodyPiece& piece) { return piece.IsFile() || piece.m_Length == 0; });
}

}  // namespace

// ---------------------------------------------------------------- sending

bool CConnection::MustCloseAfterResponse() const {
    if (m_Head->m_CloseRequested || m_CloseAfter) return true;
    if (m_BodyDone) return false;
    // A client still holding its body for "100 Continue" may never send it.
    if (m_Head->m_Expect100 && !m_ContinueSent) return true;
    if (!m_Head->m_Chunked && m_BodyRemaining - BufferedBodyBytes() > m_Host.Settings().m_DrainBytes) return true;
    return false;
}

ULONG CConnection::SendResponse(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags,
                                const HTTP_RESPONSE& response, ULONG* bytesSent) {
    CWake wake;
    CMutexLock lock(m_Mutex);
    if (bytesSent != nullptr) *bytesSent = 0;
    if (ULONG check = CheckRequest(queue, id); check != NO_ERROR) return check;
    if (m_ResponseStarted || m_SenderWaiting) return ERROR_INVALID_PARAMETER;
    std::uint64_t total = 0;
    if (ULONG result = ResolveChunks(response.pEntityChunks, response.EntityChunkCount, m_Chunks, total);
        result != NO_ERROR)
        return result;
    bool complete = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
    CRequestFacts facts;
    facts.m_Version = m_Head->m_Version;
    facts.m_IsHead = m_Head->m_Verb == HttpVerbHEAD;
    facts.m_MustClose = MustCloseAfterResponse();
    m_HeadOut.clear();
    if (ULONG result = AppendResponseHead(response, flags, facts, complete, total, m_HeadOut, m_Plan);
        result != NO_ERROR) {
        m_HeadOut.clear();
        return result;
    }
    m_ResponseStarted = true;
    SetUnanswered(false);
    m_ResponseStart = CClock::now();
    m_SendCheckArmed = false;
    m_BodySent = 0;
    if (m_Plan.m_Close) m_CloseAfter = true;
    SetOnePiece(m_HeadOut.data(), m_HeadOut.size());
    std::uint64_t sent = m_HeadOut.size();
    if (m_Plan.m_SendBody) {
        m_Pieces.insert(m_Pieces.end(), m_Chunks.begin(), m_Chunks.end());
        sent += total;
        m_BodySent = total;
    }
    m_ResponseHanded = sent;
    if (!Transmit(m_Pieces, true)) {
        Abort();
        return ERROR_CONNECTION_INVALID;
    }
    if (bytesSent != nullptr) *bytesSent = static_cast<ULONG>(std::min<std::uint64_t>(sent, 0xFFFFFFFFu));
    if (complete) wake = CompleteResponse();
    return NO_ERROR;
}

ULONG CConnection::SendBody(const CRequestQueue& queue, HTTP_REQUEST_ID id, ULONG flags, USHORT count,
                            const HTTP_DATA_CHUNK* chunks, ULONG* bytesSent) {
    CWake wake;
    CMutexLock lock(m_Mutex);
    if (bytesSent != nullptr) *bytesSent = 0;
    if (ULONG check = CheckRequest(queue, id); check != NO_ERROR) return check;
    // Another thread of the application is still in a send for this response.
    if (!m_ResponseStarted || m_SenderWaiting) return ERROR_INVALID_PARAMETER;
    // An application still sending is still answering: the idle time for a
    // half-closed client counts from here.
    m_HeldSince = CClock::now();
    std::uint64_t total = 0;
    if (ULONG result = ResolveChunks(chunks, count, m_Chunks, total); result != NO_ERROR) return result;
    if (m_Plan.m_SendBody && !m_Chunks.empty()) {
        m_ResponseHanded += total;
        if (!Transmit(m_Chunks, true)) {
            Abort();
            return ERROR_CONNECTION_INVALID;
        }
        m_BodySent += total;
        if (bytesSent != nullptr) *bytesSent = static_cast<ULONG>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
    }
    if ((flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0) m_CloseAfter = true;
    if ((flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0) {
        // A body that did not match its announced length leaves the client
        // unable to find the next response: end the connection instead.
        if (m_Plan.m_HasLength && m_BodySent != m_Plan.m_Length) m_CloseAfter = true;
        wake = CompleteResponse();
    }
    return NO_ERROR;
}

// The two waits of a sender release the mutex under the caller's lock and
// take it again before they return; while released they read nothing it
// guards.
CConnection::EWait CConnection::AwaitWritable(CClock::time_point since) {
    if (CClock::now() - since >= kSenderTime) return EWait::HandOver;
    pollfd wait{m_Fd, POLLOUT, 0};
    m_SenderWaiting = true;
    m_Mutex.Unlock();
    int ready = ::poll(&wait, 1, kSenderWaitMs);
    m_Mutex.Lock();
    m_SenderWaiting = false;
    if (m_Phase == EPhase::Dead) return EWait::Dead;
    // An error shows in the next send.
    return ready > 0 ? EWait::Continue : EWait::HandOver;
}

bool CConnection::AwaitOutputRoom() {
    while (m_Phase != EPhase::Dead && Sending() && m_Output.Copied() >= kOutputBound) {
        const std::uint32_t seen = m_OutputRoom.load(std::memory_order_relaxed);
        m_SenderWaiting = true;
        m_Mutex.Unlock();
        // The flush and Abort change the count under the mutex, after this
        // thread read it: a wake between the unlock and the wait is not lost.
        m_OutputRoom.wait(seen, std::memory_order_acquire);
        m_Mutex.Lock();
        m_SenderWaiting = false;
    }
    return m_Phase != EPhase::Dead;
}

void CConnection::WakeSender() {
    if (!m_SenderWaiting) return;
    if (m_Phase != EPhase::Dead && Sending() && m_Output.Copied() >= kOutputBound) return;
    m_OutputRoom.fetch_add(1, std::memory_order_release);
    m_OutputRoom.notify_one();
}

// An application thread goes on sending itself while the client keeps up,
// from the caller's own buffers and files: no copy, no hand-over (see `full`
// for when it stops). Behind output the I/O threads still send, its pieces
// are copied, once the copies are below their bound.
bool CConnection::Transmit(const std::vector<CBodyPiece>& pieces, bool mayWait) {
    if (m_Phase == EPhase::Dead) return false;
    if (Sending() && mayWait && !AwaitOutputRoom()) return false;
    if (Sending()) return Enqueue(pieces, 0, 0);
    const CClock::time_point since = mayWait ? CClock::now() : CClock::time_point();
    bool failed = false;
    std::size_t index = 0;
    std::uint64_t offset = 0;  // into pieces[index]
    // What to do when the socket is full: true to send again. A rest made
    // only of file ranges goes to the I/O threads at once while other
    // requests are unanswered: they send it with sendfile as this thread
    // would, with no copy, and the thread is free for a request that may be
    // waiting for one. With none waiting, this thread goes on itself, so
    // that the application threads and the I/O threads all send.
    auto full = [&](bool& failed) REQUIRES(m_Mutex) {
        if (!mayWait) return false;
        if (OnlyFilesFrom(pieces, index) && m_Host.AnyUnanswered()) return false;
        switch (AwaitWritable(since)) {
            case EWait::Continue:
                return true;
            case EWait::HandOver:
                return false;
            case EWait::Dead:
                failed = true;
                return false;
        }
        return false;
    };
    // Moves [index, offset) past what the socket took.
    auto advance = [&](std::uint64_t left) {
        while (left > 0) {
            std::uint64_t rest = pieces[index].m_Length - offset;
            if (left < rest) {
                offset += left;
                left = 0;
            } else {
                left -= rest;
                offset = 0;
                ++index;
            }
        }
    };
    // Over TLS the records a write left in the stream go before anything
    // else is read for the next: a full socket costs no read.
    while (index < pieces.size() || (m_Tls && m_Tls->Pending())) {
        if (m_Tls) {
            if (index < pieces.size() && pieces[index].m_Length == offset) {
                offset = 0;
                ++index;
                continue;
            }
            // One write's worth of what is left, memory and files alike: a
            // head and a small body go out together.
            ssize_t written = 0;
            if (m_Tls->Pending()) {
                written = m_Tls->Flush();
            } else {
                char* plain = CTlsStream::Scratch();
                ssize_t gathered = GatherPieces(pieces, index, offset, plain, CTlsStream::kBatch);
                if (gathered <= 0) return false;
                written = m_Tls->Write(plain, static_cast<std::size_t>(gathered));
            }
            if (written < 0) {
                int error = errno;  // the wait below may change errno
                if (WouldBlock(error) && full(failed)) continue;
                if (WouldBlock(error) && !failed) break;
                return false;
            }
            advance(static_cast<std::uint64_t>(written));
            continue;
        }
        const CBodyPiece& piece = pieces[index];
        if (!piece.IsFile()) {
            iovec vectors[kMaxIov];
            std::size_t used = 0;
            std::size_t next = index;
            std::uint64_t skip = offset;
            while (next < pieces.size() && !pieces[next].IsFile() && used < kMaxIov) {
                vectors[used].iov_base = const_cast<char*>(pieces[next].m_Bytes + skip);
                vectors[used].iov_len = static_cast<std::size_t>(pieces[next].m_Length - skip);
                skip = 0;
                ++used;
                ++next;
            }
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = used;
            // A file piece follows: let the kernel put both in one segment.
            int more = next < pieces.size() ? MSG_MORE : 0;
            ssize_t written = ::sendmsg(m_Fd, &message, MSG_NOSIGNAL | more);
            if (written < 0) {
                int error = errno;  // the wait below may change errno
                if (error == EINTR) continue;
                if (WouldBlock(error) && full(failed)) continue;
                if (WouldBlock(error) && !failed) break;
                return false;
            }
            advance(static_cast<std::uint64_t>(written));
            // A short write means the socket is full.
            if (index < next && full(failed)) continue;
            if (failed) return false;
            if (index < next) break;
        } else {
            auto position = static_cast<off_t>(piece.m_Offset + offset);
            std::uint64_t rest = piece.m_Length - offset;
            // The layer holds nothing here: what of the response is not in
            // the pieces from here on was written.
            std::uint64_t unsent = 0;
            for (std::size_t next = index; next < pieces.size(); ++next) unsent += pieces[next].m_Length;
            unsent -= offset;
            std::uint64_t done = m_ResponseHanded > unsent ? m_ResponseHanded - unsent : 0;
            ssize_t written = ::sendfile(m_Fd, piece.m_Fd, &position, FileSendSize(done, rest));
            if (written < 0) {
                int error = errno;  // the wait below may change errno
                if (error == EINTR) continue;
                if (WouldBlock(error) && full(failed)) continue;
                if (WouldBlock(error) && !failed) break;
                return false;
            }
            if (written == 0) return false;  // the file is shorter than its range
            offset += static_cast<std::uint64_t>(written);
            if (offset == piece.m_Length) {
                offset = 0;
                ++index;
            }
        }
    }
    if (index == pieces.size() && !(m_Tls && m_Tls->Pending())) return true;
    if (!Enqueue(pieces, index, offset)) return false;
    // Sent before the response is complete, so a flush that ends at once
    // moves no response on and queues nothing. A flush that fails at once
    // has ended the connection: the caller must not move a dead one on.
    static_cast<void>(StartFlush());
    return m_Phase != EPhase::Dead;
}

void CConnection::SetOnePiece(const char* bytes, std::size_t length) {
    m_Pieces.clear();
    CBodyPiece& piece = m_Pieces.emplace_back();
    piece.m_Bytes = bytes;
    piece.m_Length = length;
}

bool CConnection::Enqueue(const std::vector<CBodyPiece>& pieces, std::size_t index, std::uint64_t offset) {
    for (; index < pieces.size(); ++index, offset = 0) {
        const CBodyPiece& piece = pieces[index];
        if (piece.IsFile()) {
            if (!m_Output.AppendFile(piece.m_Fd, piece.m_Offset + offset, piece.m_Length - offset)) return false;
        } else {
            m_Output.AppendBytes(piece.m_Bytes + offset, static_cast<std::size_t>(piece.m_Length - offset),
                                 m_WriteInFlight);
        }
    }
    return true;
}

CConnection::CWake CConnection::StartFlush() {
    m_Flushing = true;
    return ContinueFlush();
}

void CConnection::ArmSendDeadline() {
    if (m_SendCheckArmed) return;
    m_SendCheckArmed = true;
    SetDeadline(std::min(m_Deadline, std::max(m_ResponseStart + kMinSendTime, CClock::now())));
}

// What the client has taken since the response began (handed to the layer,
// less what the layer and the socket still hold) must keep up with the
// minimum rate, after the first second. Counting from the first time the
// socket filled instead would cut a client whose socket waits for room.
void CConnection::CheckSendRate() {
    int queued = 0;
    if (::ioctl(m_Fd, SIOCOUTQ, &queued) != 0) queued = 0;
    std::uint64_t held = m_Output.Bytes() + static_cast<std::uint64_t>(std::max(0, queued));
    std::uint64_t taken = m_ResponseHanded > held ? m_ResponseHanded - held : 0;
    std::uint64_t rate = std::max<std::uint64_t>(1, m_Host.Settings().m_MinSendRate);
    CClock::time_point allowed =
        m_ResponseStart + std::max<CClock::duration>(kMinSendTime, std::chrono::milliseconds(taken * 1000 / rate));
    CClock::time_point now = CClock::now();
    if (now >= allowed) return Abort(true);
    SetDeadline(std::max(allowed, now + kSendCheck));
}

CConnection::CWake CConnection::ContinueFlush() {
    if (m_Tls) return FlushTls();
    while (!m_Output.Empty()) {
        COutput::CItem& item = m_Output.Front();
        if (!item.IsFile()) {
            std::size_t size = item.m_Bytes.size() - item.m_Offset;
            ArmSendDeadline();
            m_WriteInFlight = true;
            m_Socket.async_write_some(boost::asio::buffer(item.m_Bytes.data() + item.m_Offset, size),
                                      [self = Self()](const boost::system::error_code& error, std::size_t count) {
                                          self->Complete(EOperation::Write, error, &CConnection::OnWritten, count);
                                      });
            return {};
        }
        while (item.m_FileLength > 0) {
            auto position = static_cast<off_t>(item.m_FileOffset);
            std::uint64_t held = m_Output.Bytes();
            ssize_t written =
                ::sendfile(m_Fd, item.m_Fd, &position,
                           FileSendSize(m_ResponseHanded > held ? m_ResponseHanded - held : 0, item.m_FileLength));
            if (written > 0) {
                item.m_FileOffset += static_cast<std::uint64_t>(written);
                item.m_FileLength -= static_cast<std::uint64_t>(written);
                m_Output.Consumed(static_cast<std::uint64_t>(written));
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && WouldBlock(errno)) break;
            Abort();
            return {};
        }
        if (item.m_FileLength == 0) {
            m_Output.PopFront();
            continue;
        }
        // The socket is full: wait until it takes more and send from the file
        // again, so no file byte goes through memory.
        ArmSendDeadline();
        m_WriteInFlight = true;
        if (UseBulk(item.m_FileLength)) {
            m_BulkWait->async_wait(boost::asio::posix::descriptor_base::wait_write,
                                   [self = Self()](const boost::system::error_code& error) {
                                       self->Complete(EOperation::Write, error, &CConnection::OnWritable);
                                   });
            return {};
        }
        m_Socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                            [self = Self()](const boost::system::error_code& error) {
                                self->Complete(EOperation::Write, error, &CConnection::OnWritable);
                            });
        return {};
    }
    m_Flushing = false;
    EndBulk();
    return OnDrained();
}

// Once on a bulk thread, a flush stays there to its end, memory and all.
bool CConnection::UseBulk(std::uint64_t fileRest) {
    if (m_BulkWait) return true;
    if (fileRest < kBulkRest) return false;
    m_BulkContext = m_Host.TakeBulkContext();
    if (m_BulkContext == nullptr) return false;
    boost::system::error_code error;
    m_BulkWait.emplace(*m_BulkContext);
    m_BulkWait->assign(m_Fd, error);
    if (!error) return true;
    m_BulkWait.reset();
    m_Host.GiveBulkContext(*m_BulkContext);
    m_BulkContext = nullptr;
    return false;
}

// A wait still pending completes with an error, on the bulk thread.
void CConnection::EndBulk() {
    if (!m_BulkWait) return;
    static_cast<void>(m_BulkWait->release());
    m_BulkWait.reset();
    m_Host.GiveBulkContext(*m_BulkContext);
    m_BulkContext = nullptr;
}

// A write's worth at a time from what the layer holds; a write that would
// block is repeated from the same bytes once the socket takes more, and the
// records a write left in the stream are sent before more is read.
CConnection::CWake CConnection::FlushTls() {
    while (!m_Output.Empty() || m_Tls->Pending()) {
        ssize_t written = 0;
        if (m_Tls->Pending()) {
            written = m_Tls->Flush();
        } else {
            char* plain = CTlsStream::Scratch();
            ssize_t gathered = GatherOutput(m_Output, plain, CTlsStream::kBatch);
            if (gathered <= 0) {
                Abort();
                return {};
            }
            written = m_Tls->Write(plain, static_cast<std::size_t>(gathered));
        }
        if (written < 0) {
            if (!WouldBlock(errno)) {
                Abort();
                return {};
            }
            ArmSendDeadline();
            m_WriteInFlight = true;
            m_Socket.async_wait(
                m_Tls->WantsWrite() ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
                [self = Self()](const boost::system::error_code& error) {
                    self->Complete(EOperation::Write, error, &CConnection::OnWritable);
                });
            return {};
        }
        for (auto left = static_cast<std::uint64_t>(written); left > 0;) {
            COutput::CItem& item = m_Output.Front();
            std::uint64_t take = std::min(left, item.Remaining());
            if (item.IsFile()) {
                item.m_FileOffset += take;
                item.m_FileLength -= take;
            } else {
                item.m_Offset += static_cast<std::size_t>(take);
            }
            m_Output.Consumed(take);
            left -= take;
            if (item.Remaining() == 0) m_Output.PopFront();
        }
    }
    m_Flushing = false;
    return OnDrained();
}

CConnection::CWake CConnection::OnWritable() {
    CWake wake = ContinueFlush();
    WakeSender();
    return wake;
}

CConnection::CWake CConnection::OnWritten(std::size_t count) {
    COutput::CItem& item = m_Output.Front();
    item.m_Offset += count;
    m_Output.Consumed(count);
    if (item.Remaining() == 0) m_Output.PopFront();
    CWake wake = ContinueFlush();
    WakeSender();
    return wake;
}

}  // namespace Platform::Http
