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
// A body the application takes in small pieces is read ahead this much at a
// time; the buffer goes back to its first size before the next request.
inline constexpr std::size_t kBodyBuffer = 32768;

inline bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace Platform::Http
