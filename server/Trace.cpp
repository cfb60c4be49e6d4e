#include "server/Trace.h"

#include <cstdio>
#include <mutex>

#include "platform/TextConv.h"

namespace HTTPServer {

std::string ToUtf8(std::u16string_view text) {
    if (text.empty()) return {};
    int size = static_cast<int>(text.size());
    int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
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

void WriteTrace(std::string_view text) { Writer().Write(text); }

}  // namespace HTTPServer
