#include "server/Trace.h"

#include <cstdio>
#include <mutex>

#include "platform/TextConv.h"

namespace HTTPServer {

std::string ToUtf8(std::u16string_view text) {
    if (text.empty()) return {};
    // One UTF-16 unit never needs more than three UTF-8 bytes, so one call
    // into a buffer of that size converts every trace without asking first.
    int size = static_cast<int>(text.size());
    std::string out(text.size() * 3, '\0');
    int written = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()),
                                      nullptr, nullptr);
    out.resize(static_cast<std::size_t>(written > 0 ? written : 0));
    return out;
}

namespace {

// Traces are appended whole to m_Pending; one writer at a time takes
// everything pending and writes it out with the lock released, so that
// workers never queue behind a slow console, yet every trace is on its way
// before the call that wrote it returns or is in the hands of the writer
// that is busy right now.
class CTraceWriter {
  public:
    void Write(std::string_view text) {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Pending.append(text);
        if (m_Writing) return;
        m_Writing = true;
        std::string batch;
        while (!m_Pending.empty()) {
            batch.swap(m_Pending);
            lock.unlock();
            std::fwrite(batch.data(), 1, batch.size(), stdout);
            std::fflush(stdout);
            batch.clear();
            lock.lock();
        }
        m_Writing = false;
    }

  private:
    std::mutex m_Lock;
    std::string m_Pending;
    bool m_Writing = false;
};

CTraceWriter& Writer() {
    static CTraceWriter writer;
    return writer;
}

}  // namespace

void WriteTrace(std::string_view text) {
    Writer().Write(text);
}

}  // namespace HTTPServer
