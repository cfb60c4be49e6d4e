// What the connection's reading, body and sending code share; private to
// the connection's own files.
#pragma once

#include <cerrno>
#include <cstddef>

namespace Platform::Http {

// A body the application takes in small pieces is read ahead this much at a
// time; the buffer goes back to its first size before the next request.
inline constexpr std::size_t kBodyBuffer = 32768;

inline bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace Platform::Http
