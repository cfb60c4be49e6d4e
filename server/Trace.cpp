#include "server/Trace.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "platform/Console.h"

namespace HTTPServer {

namespace {

using CClock = std::chrono::steady_clock;

// What the end of a run may still wait for a stalled console, when nobody set
// an end before: output is given this long to drain.
constexpr std::chrono::seconds kExitFlushLimit{5};

// Traces too large for one whole pipe write are appended whole to m_Pending
// (the small ones go out directly, see WriteDirect); one caller at a time, the first to
// find nobody writing, takes everything pending and writes it out with the
// lock released, so a trace is never split, lines keep the order of their
// calls, the traces of handlers that trace at once go out in one write, and
// while handlers trace one at a time no thread is ever woken. The others
// return at once and note how far their text reaches; only when the handler
// sends its response (AwaitOwnTraces) does it wait, and by then the batch
// holding its text is nearly always out, so the wait is one atomic load. The
// pending text is bounded: beyond it callers wait for room, as at any
// console. Once the end of waiting has passed, a writer still waiting for the
// console is cancelled and what is pending is dropped, so a console that
// stopped reading cannot hold up the stop.
class CTraceWriter {
  public:
    void Write(std::string_view text) {
        if (text.size() <= kDirectBytes) return WriteDirect(text);
        std::unique_lock<std::mutex> lock(m_Lock);
        // A trace larger than the whole bound goes in alone.
        while (!m_Pending.empty() && m_Pending.size() + text.size() > kMaxPendingTraceBytes) {
            if (m_Dropping) {
                m_Dropped += text.size();
                return;
            }
            m_Room.wait(lock);
        }
        if (m_Dropping) {
            m_Dropped += text.size();
            return;
        }
        m_Pending.append(text);
        m_Appended += text.size();
        t_OwnEnd = m_Appended;
        if (m_Writing) return;
        m_Writing = true;
        std::string batch;
        while (!m_Pending.empty()) {
            batch.swap(m_Pending);
            m_InFlight = batch.size();
            m_Room.notify_all();
            const bool drop = m_Dropping;
            lock.unlock();
            DWORD written = 0;
            BOOL ok = FALSE;
            if (!drop) {
                // Alone on the console: a batch larger than a pipe writes
                // whole could otherwise have a direct trace land inside it.
                std::unique_lock<std::shared_mutex> alone(m_Writes);
                ok = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), batch.data(), static_cast<DWORD>(batch.size()),
                                   &written, nullptr);
            }
            lock.lock();
            // A reader that has gone, or a cancelled write: what it did not
            // take is lost.
            if (!ok) m_Dropped += batch.size() - written;
            Settle(batch.size());
            batch.clear();
            m_InFlight = 0;
        }
        m_Writing = false;
        m_Room.notify_all();
    }

    void LimitWaits(std::chrono::milliseconds limit) {
        std::lock_guard<std::mutex> lock(m_Lock);
        CClock::time_point end = CClock::now() + limit;
        if (m_WaitEnd && *m_WaitEnd <= end) return;
        m_WaitEnd = end;
        // The canceller may outlive everything else at the process's end:
        // never joined, and the writer object is never destroyed.
        std::thread([this, end] {
            std::this_thread::sleep_until(end);
            std::lock_guard<std::mutex> held(m_Lock);
            if (m_Dropping || !m_WaitEnd || *m_WaitEnd != end) return;
            m_Dropping = true;
            m_DroppingNow.store(true, std::memory_order_release);
            m_Dropped += m_Pending.size();
            Settle(m_Pending.size());
            m_Pending.clear();
            (void)CancelIoEx(GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
            m_Room.notify_all();
        }).detach();
    }

    std::uint64_t Flush() {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Room.wait(lock, [this] { return m_Dropping || (m_Pending.empty() && !m_Writing); });
        return m_Dropped + m_Pending.size() + m_InFlight;
    }

    // Waits until this thread's traces are out, or dropped.
    void AwaitOwn() {
        if (m_Settled.load(std::memory_order_acquire) >= t_OwnEnd) return;
        std::unique_lock<std::mutex> lock(m_Lock);
        AwaitOut(lock, t_OwnEnd);
    }

  private:
    // A trace that a pipe takes whole in one write goes out from its own
    // thread, beside the others, with no hand-over and no wait: lines stay
    // whole, a thread's lines keep their order, and each is out when its
    // call returns. Only a batch in flight keeps it out for that write, and
    // any text of this thread's still queued goes first.
    void WriteDirect(std::string_view text) {
        AwaitOwn();
        if (m_DroppingNow.load(std::memory_order_acquire)) return Drop(text.size());
        DWORD written = 0;
        BOOL ok = FALSE;
        {
            std::shared_lock<std::shared_mutex> beside(m_Writes);
            ok = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                               nullptr);
        }
        if (!ok) Drop(text.size() - written);
    }

    void Drop(std::size_t bytes) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Dropped += bytes;
    }

    // `bytes` more of the appended text are out (or dropped).
    void Settle(std::size_t bytes) {
        m_Settled.store(m_Settled.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
        m_Out.notify_all();
    }

    // Waits until the text appended up to `end` is out, or dropped. A write
    // to a console that keeps up takes a microsecond or two, far less than a
    // sleep and a wake-up cost the two threads, so the caller looks for its
    // end that long before it sleeps.
    void AwaitOut(std::unique_lock<std::mutex>& lock, std::uint64_t end) {
        lock.unlock();
        for (int look = 0; look < kOutLooks; ++look) {
            if (m_Settled.load(std::memory_order_acquire) >= end) return;
        }
        lock.lock();
        m_Out.wait(lock, [&] { return m_Dropping || m_Settled.load(std::memory_order_relaxed) >= end; });
    }

    static constexpr int kOutLooks = 4000;
    // PIPE_BUF on Linux: a pipe takes a write of this size whole, never mixed
    // with another writer's.
    static constexpr std::size_t kDirectBytes = 4096;
    // How far the calling thread's last trace reaches in the appended text.
    static thread_local std::uint64_t t_OwnEnd;

    std::mutex m_Lock;
    std::condition_variable m_Room;  // the queue shrank, or the writer finished
    std::condition_variable m_Out;   // a batch is out
    // Bytes ever appended, and of them those out or dropped: a caller's text
    // is out once the second reaches what the first was after its append.
    std::uint64_t m_Appended = 0;
    std::atomic<std::uint64_t> m_Settled{0};  // changed under m_Lock, read without it too
    std::string m_Pending;
    std::size_t m_InFlight = 0;
    std::uint64_t m_Dropped = 0;
    std::optional<CClock::time_point> m_WaitEnd;
    bool m_Writing = false;
    bool m_Dropping = false;                 // the end of waiting has passed
    std::atomic<bool> m_DroppingNow{false};  // m_Dropping, for the direct writers
    // Direct traces are written beside each other (shared), a batch alone.
    std::shared_mutex m_Writes;
};

thread_local std::uint64_t CTraceWriter::t_OwnEnd = 0;

void FlushAtExit();

CTraceWriter& Writer() {
    static CTraceWriter* writer = [] {
        std::atexit(FlushAtExit);
        return new CTraceWriter;
    }();
    return *writer;
}

// Standard error may be as stalled as standard output (often the same pipe):
// the note is given a moment and then left behind.
void NoteOnStandardError(std::string text) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> written = done->get_future();
    std::thread([text = std::move(text), done] {
        (void)WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), nullptr,
                            nullptr);
        done->set_value();
    }).detach();
    (void)written.wait_for(std::chrono::seconds(1));
}

void FlushAtExit() {
    Writer().LimitWaits(kExitFlushLimit);
    std::uint64_t lost = Writer().Flush();
    if (lost != 0)
        NoteOnStandardError(fmt::format(
            "testTessaloom: standard output did not take the console trace; {} bytes of it were dropped\n", lost));
}

}  // namespace

void WriteTrace(std::string_view text) {
    Writer().Write(text);
}

void AwaitOwnTraces() {
    Writer().AwaitOwn();
}

void LimitTraceWaits(std::chrono::milliseconds limit) {
    Writer().LimitWaits(limit);
}

std::uint64_t FlushTraces() {
    return Writer().Flush();
}

}  // namespace HTTPServer
