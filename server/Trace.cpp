#include "server/Trace.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Console.h"
#include "platform/TextConv.h"

namespace HTTPServer {

std::string ToUtf8(std::u16string_view text) {
    if (text.empty()) return {};
    // One UTF-16 unit never needs more than three UTF-8 bytes, so one call
    // into a buffer of that size converts every trace without asking first.
    int size = static_cast<int>(text.size());
    std::string out(text.size() * 3, '\0');
    int written =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<std::size_t>(written > 0 ? written : 0));
    return out;
}

namespace {

using CClock = std::chrono::steady_clock;

// What the end of a run may still wait for a stalled console, when nobody set
// an end before: output is given this long to drain.
constexpr std::chrono::seconds kExitFlushLimit{5};

// Traces are appended whole to m_Pending; the writer thread takes everything
// pending at once and writes it out with the lock released, so a trace is
// never split and lines keep the order in which their calls were made.
class CTraceWriter {
  public:
    void Write(std::string_view text) {
        std::unique_lock<std::mutex> lock(m_Lock);
        StartWriter();
        // A trace larger than the whole bound goes in alone.
        while (!m_Pending.empty() && m_Pending.size() + text.size() > kMaxPendingTraceBytes) {
            if (!m_WaitEnd) {
                m_Room.wait(lock);
            } else if (m_Room.wait_until(lock, *m_WaitEnd) == std::cv_status::timeout && CClock::now() >= *m_WaitEnd) {
                m_Dropped += text.size();
                return;
            }
        }
        m_Pending.append(text);
        m_Queued += text.size();
        const std::uint64_t mine = m_Queued;
        m_Work.notify_one();
        // The trace is out before the caller goes on, as with a direct write:
        // whoever watches the console (or reads it in a test) sees a request's
        // lines before its response reaches the client.
        // An end to waiting set meanwhile (the server stopping) ends this wait too.
        while (m_Done < mine) {
            if (!m_WaitEnd) {
                m_Room.wait(lock);
            } else if (m_Room.wait_until(lock, *m_WaitEnd) == std::cv_status::timeout && CClock::now() >= *m_WaitEnd) {
                return;
            }
        }
    }

    void LimitWaits(std::chrono::milliseconds limit) {
        std::lock_guard<std::mutex> lock(m_Lock);
        CClock::time_point end = CClock::now() + limit;
        if (!m_WaitEnd || end < *m_WaitEnd) m_WaitEnd = end;
        m_Room.notify_all();
    }

    std::uint64_t Flush() {
        std::unique_lock<std::mutex> lock(m_Lock);
        auto written = [this] { return m_Pending.empty() && m_InFlight == 0; };
        if (!m_WaitEnd) {
            m_Room.wait(lock, written);
        } else {
            m_Room.wait_until(lock, *m_WaitEnd, written);
        }
        return m_Dropped + m_Pending.size() + m_InFlight;
    }

  private:
    void StartWriter() {
        if (m_Started) return;
        m_Started = true;
        // Never joined: a writer stuck on a console nobody reads must not keep
        // the process from ending. The writer object is never destroyed for
        // the same reason.
        std::thread([this] { Run(); }).detach();
        std::atexit(FlushAtExit);
    }

    void Run() {
        std::string batch;
        std::unique_lock<std::mutex> lock(m_Lock);
        for (;;) {
            m_Work.wait(lock, [this] { return !m_Pending.empty(); });
            batch.swap(m_Pending);
            m_InFlight = batch.size();
            m_Room.notify_all();
            lock.unlock();
            DWORD written = 0;
            BOOL ok = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), batch.data(), static_cast<DWORD>(batch.size()),
                                    &written, nullptr);
            lock.lock();
            // A reader that has gone: what it did not take is lost.
            if (!ok) m_Dropped += batch.size() - written;
            m_Done += batch.size();
            batch.clear();
            m_InFlight = 0;
            m_Room.notify_all();
        }
    }

    static void FlushAtExit();

    std::mutex m_Lock;
    std::condition_variable m_Work;  // trace text is pending
    std::condition_variable m_Room;  // the queue shrank, or the batch went out
    std::string m_Pending;
    std::size_t m_InFlight = 0;
    std::uint64_t m_Queued = 0;  // bytes ever queued
    std::uint64_t m_Done = 0;    // of those, bytes written or lost by the writer
    std::uint64_t m_Dropped = 0;
    std::optional<CClock::time_point> m_WaitEnd;
    bool m_Started = false;
};

CTraceWriter& Writer() {
    static CTraceWriter* writer = new CTraceWriter;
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

void CTraceWriter::FlushAtExit() {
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

void LimitTraceWaits(std::chrono::milliseconds limit) {
    Writer().LimitWaits(limit);
}

std::uint64_t FlushTraces() {
    return Writer().Flush();
}

}  // namespace HTTPServer
