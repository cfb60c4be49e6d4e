// Console traces: every call writes one whole line (or several whole lines) to
// standard output in one piece, so lines from concurrent workers never mix.
// Formats use {fmt} syntax; wide (UTF-16) strings go through Wide(), which
// prints them as UTF-8.
//
// A trace of at most 4096 bytes (what a pipe takes whole) is written by its
// caller, beside other such traces, and is out when the call returns. A
// larger one is queued: a caller that finds no other being written writes
// its own (and any that arrive meanwhile) before it returns; one that finds a
// write under way leaves its text to that writer, which writes all that waits
// in one piece, and returns at once. AwaitOwnTraces, which the send helpers
// call before a response leaves, waits until the calling thread's traces are
// out, so a handler's lines are on the console before its response. The text
// waiting is bounded (kMaxPendingTraceBytes): when it is full a caller waits
// for room, as it would at any console. Once the end of waiting set by
// LimitTraceWaits has passed, a write still waiting for the console is
// cancelled, and every trace from then on is dropped and counted, so a
// console that stopped reading cannot hold up the stop.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"
#include "server/WideText.h"

namespace HTTPServer {

struct CWideArg {
    std::u16string_view m_Text;
};

inline CWideArg Wide(PCWSTR text) {
    return CWideArg{text == nullptr ? std::u16string_view{} : std::u16string_view{text}};
}
inline CWideArg Wide(std::u16string_view text) {
    return CWideArg{text};
}

// Trace text waiting for the console, not counting the batch being written.
constexpr std::size_t kMaxPendingTraceBytes = 1 << 20;

// Writes the text to standard output as one unit.
void WriteTrace(std::string_view text);

// Returns once every trace this thread has written is on standard output (or
// dropped, see LimitTraceWaits). Called before a response is sent.
void AwaitOwnTraces();

// From now on, waits for room in the queue end `limit` from now (the earlier
// end stays when one is set already). For shutting down with a console that
// may have stopped reading.
void LimitTraceWaits(std::chrono::milliseconds limit);

// Waits until every queued trace is written, or until the end set by
// LimitTraceWaits has passed. Returns the bytes of trace that were dropped or
// are still unwritten (0: everything reached standard output).
std::uint64_t FlushTraces();

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    WriteTrace(std::string_view(buffer.data(), buffer.size()));
}

}  // namespace HTTPServer

template <>
struct fmt::formatter<HTTPServer::CWideArg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const HTTPServer::CWideArg& value, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(HTTPServer::ToUtf8(value.m_Text), context);
    }
};
