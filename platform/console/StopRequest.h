// When the process was first asked to stop: a stop signal, or the first key
// _kbhit reported, which the entry point takes as the order to stop. Parts of
// the platform that would otherwise wait on a client without bound (a request
// body) end their waits within the time the stop allows.
#pragma once

#include <chrono>
#include <optional>

namespace Platform::Console {

// On the steady clock; empty while no stop was asked for. Any thread.
std::optional<std::chrono::steady_clock::time_point> StopRequestedAt();

}  // namespace Platform::Console
