// What the connection's reading, body and sending code share; private to
// the connection's own files.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace Platform::Http {

// Every connection holds this much while idle, so it is kept small; a head
// that does not fit makes the buffer grow for that connection only.
inline constexpr std::size_t kInitialBuffer = 4096;
// How often a request held by the application looks for its client.
inline constexpr std::chrono::seconds kClientCheck{1};
// A body the application takes in small pieces is read ahead up to
// kBodyBlock at a time, while the layer's memory for unfinished requests
// allows, and never less than kBodyBuffer; the buffer goes back to its first
// size before the next request. One read per 32 KiB made the socket reads,
// not the copies, the cost of a large upload taken 2 KiB per call.
inline constexpr std::size_t kBodyBuffer = 32768;
inline constexpr std::size_t kBodyBlock = 1048576;

inline bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace Platform::Http
