#include "platform/Console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/console/StopRequest.h"

namespace {

std::atomic<int> g_StopSignals{0};
// CLOCK_MONOTONIC nanoseconds (the steady clock's) of the first stop
// request, 0 before; set inside the signal handler, hence a lock-free atomic
// and clock_gettime, which are both async-signal-safe.
std::atomic<long long> g_StopRequestedAt{0};
static_assert(std::atomic<long long>::is_always_lock_free);

void NoteStopRequest() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long at = std::max(1LL, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    long long none = 0;
    g_StopRequestedAt.compare_exchange_strong(none, at);
}

// Written once by the thread that switches the terminal, before the flag that
// publishes it; read by the exit handler and by the signal handler.
termios g_SavedMode{};
std::atomic<bool> g_ModeChanged{false};

void RestoreTerminal() {
    if (g_ModeChanged.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_SavedMode);
}

extern "C" void OnStopSignal(int signalNumber) {
    NoteStopRequest();
    if (g_StopSignals.fetch_add(1) == 0) return;
    // Asked twice: the orderly path is not getting anywhere, end now as the
    // signal would by default (tcsetattr is async-signal-safe).
    RestoreTerminal();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// Installed while the program starts, so that a stop request arriving before
// the first key check is not lost.
struct CStopSignals {
    CStopSignals() noexcept {
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
} g_StopSignalsInstalled;

bool InForeground() {
    pid_t group = ::tcgetpgrp(STDIN_FILENO);
    // Not our controlling terminal: changing its mode cannot stop us.
    if (group == -1) return true;
    return group == ::getpgrp();
}

// Any key press becomes readable at once; keys are not echoed. Changing the
// mode from the background would stop the process (SIGTTOU), so a background
// process leaves the terminal alone.
void SwitchTerminalOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!::isatty(STDIN_FILENO) || !InForeground()) return;
        termios mode{};
        if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
        g_SavedMode = mode;
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return;
        g_ModeChanged.store(true);
        std::atexit(RestoreTerminal);
    });
}

}  // namespace

extern "C" int _kbhit(void) {
    if (g_StopSignals.load() != 0) return 1;
    SwitchTerminalOnce();
    // Bytes waiting to be read: end of input and errors report none.
    int waiting = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0) return 0;
    if (waiting <= 0) return 0;
    NoteStopRequest();
    return 1;
}

std::optional<std::chrono::steady_clock::time_point> Platform::Console::StopRequestedAt() {
    long long at = g_StopRequestedAt.load();
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(at)));
}
