// The phases of a connection and the moves between them: the one place that
// says which phase may follow which. Every move goes through
// CConnection::MoveTo, under the connection's mutex; a debug build stops at
// a move the table does not have (a programming error), a release build
// makes it all the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Platform::Http {

enum class EPhase : std::uint8_t {
    Head,         // reading and parsing a request head
    Body,         // reading the body ahead, before the request is queued
    Queued,       // waiting in the request queue
    MoreData,     // handed out with ERROR_MORE_DATA, waiting to be fetched again
    Application,  // in the application's hands
    Finishing,    // answered; the layer still sends what it holds
    Draining,     // answered; reading and discarding the rest of the body
    Closing,      // sending a last response before closing
    Lingering,    // write side shut; reading what the client still sends
    Dead          // ended: nothing follows
};
inline constexpr std::size_t kPhaseCount = static_cast<std::size_t>(EPhase::Dead) + 1;

// The threads a move is made on. Io: the connection's I/O thread (an Asio
// completion, the deadline sweep, or the accept that starts it). App: an
// application thread inside one of the connection's public calls, the
// receiving thread's Deliver included; the thread whose send ends a response
// goes on to a pipelined head itself, so the moves of reading a head are made
// there too.
enum class EMovedOn : std::uint8_t { Io = 1, App = 2, Any = Io | App };

struct CPhaseMove {
    EPhase m_From;
    EPhase m_To;
    const char* m_By;  // the call that makes the move, and why
    EMovedOn m_On;
};

// clang-format off
inline constexpr std::array kPhaseMoves = {
    CPhaseMove{EPhase::Head,        EPhase::Body,        "StartBody: a body to read ahead",                    EMovedOn::Any},
    CPhaseMove{EPhase::Head,        EPhase::Queued,      "Queue: the head complete, no body to read ahead",    EMovedOn::Any},
    CPhaseMove{EPhase::Body,        EPhase::Queued,      "Queue: the body (or its read-ahead share) is in",    EMovedOn::Io},
    CPhaseMove{EPhase::Queued,      EPhase::MoreData,    "Deliver: the caller's buffer is short",              EMovedOn::App},
    CPhaseMove{EPhase::Queued,      EPhase::Application, "Deliver",                                            EMovedOn::App},
    CPhaseMove{EPhase::MoreData,    EPhase::Application, "Deliver: fetched again with its id",                 EMovedOn::App},
    CPhaseMove{EPhase::Application, EPhase::Finishing,   "CompleteResponse: the last send",                    EMovedOn::App},
    CPhaseMove{EPhase::Finishing,   EPhase::Draining,    "AfterResponse: body left unread",                    EMovedOn::Any},
    CPhaseMove{EPhase::Finishing,   EPhase::Head,        "NextRequest: kept alive",                            EMovedOn::Any},
    CPhaseMove{EPhase::Draining,    EPhase::Head,        "NextRequest: the rest of the body drained",          EMovedOn::Any},
    CPhaseMove{EPhase::Head,        EPhase::Closing,     "SendErrorPage: a head refused",                      EMovedOn::Any},
    CPhaseMove{EPhase::Body,        EPhase::Closing,     "SendErrorPage: a body read ahead refused",           EMovedOn::Io},
    CPhaseMove{EPhase::Application, EPhase::Closing,     "SendErrorPage: a body framing fault, no response",   EMovedOn::App},
    CPhaseMove{EPhase::Finishing,   EPhase::Lingering,   "BeginLinger: the response out, close after it",      EMovedOn::Any},
    CPhaseMove{EPhase::Draining,    EPhase::Lingering,   "BeginLinger: too much body left, or a framing fault", EMovedOn::Any},
    CPhaseMove{EPhase::Closing,     EPhase::Lingering,   "BeginLinger: the last page out",                     EMovedOn::Any},
    CPhaseMove{EPhase::Head,        EPhase::Dead,        "Abort: end of stream, error, timer, Close",          EMovedOn::Any},
    CPhaseMove{EPhase::Body,        EPhase::Dead,        "Abort: end of stream, error, timer, Close",          EMovedOn::Any},
    CPhaseMove{EPhase::Queued,      EPhase::Dead,        "Abort: Close, Abandon",                              EMovedOn::Any},
    CPhaseMove{EPhase::MoreData,    EPhase::Dead,        "Abort: the client gone, Close, Abandon",             EMovedOn::Any},
    CPhaseMove{EPhase::Application, EPhase::Dead,        "Abort: error, client check, timer, Close, Abandon",  EMovedOn::Any},
    CPhaseMove{EPhase::Finishing,   EPhase::Dead,        "Abort: error, send rate, Close",                     EMovedOn::Any},
    CPhaseMove{EPhase::Draining,    EPhase::Dead,        "Abort: error, end of stream, timer, Close",          EMovedOn::Any},
    CPhaseMove{EPhase::Closing,     EPhase::Dead,        "Abort: error, send rate, Close",                     EMovedOn::Any},
    CPhaseMove{EPhase::Lingering,   EPhase::Dead,        "Abort: the client's close, linger time, Close",      EMovedOn::Any},
};
// clang-format on

constexpr bool PhaseMoveAllowed(EPhase from, EPhase to) {
    for (const CPhaseMove& move : kPhaseMoves)
        if (move.m_From == from && move.m_To == to) return true;
    return false;
}

constexpr const char* PhaseName(EPhase phase) {
    switch (phase) {
        case EPhase::Head:
            return "Head";
        case EPhase::Body:
            return "Body";
        case EPhase::Queued:
            return "Queued";
        case EPhase::MoreData:
            return "MoreData";
        case EPhase::Application:
            return "Application";
        case EPhase::Finishing:
            return "Finishing";
        case EPhase::Draining:
            return "Draining";
        case EPhase::Closing:
            return "Closing";
        case EPhase::Lingering:
            return "Lingering";
        case EPhase::Dead:
            return "Dead";
    }
    return "?";
}

// Names both phases on stderr and aborts.
[[noreturn]] void RefusePhaseMove(EPhase from, EPhase to);

inline void CheckPhaseMove([[maybe_unused]] EPhase from, [[maybe_unused]] EPhase to) {
#ifndef NDEBUG
    if (!PhaseMoveAllowed(from, to)) RefusePhaseMove(from, to);
#endif
}

}  // namespace Platform::Http
