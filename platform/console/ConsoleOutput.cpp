#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/Console.h"
#include "platform/core/Handle.h"

namespace {

// Pseudo-handles: no object behind them, so there is nothing to close.
HANDLE const kStandardOutput = reinterpret_cast<HANDLE>(std::uintptr_t{0x5D0001});  // NOLINT(performance-no-int-to-ptr)
HANDLE const kStandardError = reinterpret_cast<HANDLE>(std::uintptr_t{0x5D0002});   // NOLINT(performance-no-int-to-ptr)

int DescriptorOf(HANDLE handle) {
    if (handle == kStandardOutput) return STDOUT_FILENO;
    if (handle == kStandardError) return STDERR_FILENO;
    return -1;
}

// Bumped by CancelIoEx; a write that sees its handle's count change while it
// waits for room gives up.
std::atomic<std::uint64_t> g_Cancels[2];

std::atomic<std::uint64_t>& CancelsOf(int fd) {
    return g_Cancels[fd == STDOUT_FILENO ? 0 : 1];
}

// How long a write waits for room before it looks for a cancel again.
constexpr int kCancelCheckMs = 50;

// A pipe or socket takes a write of at most PIPE_BUF bytes without waiting
// once poll has seen room; anything larger could wait inside write(), where
// no cancel reaches it.
bool IsPipeOrSocket(int fd) {
    struct stat state {};
    return ::fstat(fd, &state) == 0 && (S_ISFIFO(state.st_mode) || S_ISSOCK(state.st_mode));
}

// What kind each descriptor is, looked up by its first write and kept: a
// trace per request must not cost a system call to ask again. A forked
// child (which may point its descriptors elsewhere before it writes) looks
// again.
enum EKind : int { kUnknown, kPiecewise, kWhole };
std::atomic<int> g_Kinds[2];

void ForgetKinds() {
    for (auto& kind : g_Kinds) kind.store(kUnknown, std::memory_order_relaxed);
}

struct CForgetInChild {
    CForgetInChild() noexcept { ::pthread_atfork(nullptr, nullptr, ForgetKinds); }
} g_ForgetInChild;

bool WaitsInWrite(int fd) {
    std::atomic<int>& kind = g_Kinds[fd == STDOUT_FILENO ? 0 : 1];
    int known = kind.load(std::memory_order_relaxed);
    if (known == kUnknown) {
        known = IsPipeOrSocket(fd) ? kPiecewise : kWhole;
        kind.store(known, std::memory_order_relaxed);
    }
    return known == kPiecewise;
}

}  // namespace

extern "C" HANDLE GetStdHandle(DWORD nStdHandle) {
    if (nStdHandle == STD_OUTPUT_HANDLE) return kStandardOutput;
    if (nStdHandle == STD_ERROR_HANDLE) return kStandardError;
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
}

extern "C" BOOL WriteConsoleA(HANDLE hConsoleOutput, LPCVOID lpBuffer, DWORD nNumberOfCharsToWrite,
                              LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved) {
    if (lpNumberOfCharsWritten != nullptr) *lpNumberOfCharsWritten = 0;
    int fd = DescriptorOf(hConsoleOutput);
    if (fd < 0 || lpReserved != nullptr || (lpBuffer == nullptr && nNumberOfCharsToWrite != 0)) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* bytes = static_cast<const char*>(lpBuffer);
    const std::uint64_t cancels = CancelsOf(fd).load(std::memory_order_acquire);
    const bool piece = WaitsInWrite(fd);
    DWORD done = 0;
    while (done < nNumberOfCharsToWrite) {
        if (piece) {
            pollfd ready{fd, POLLOUT, 0};
            int seen = ::poll(&ready, 1, kCancelCheckMs);
            if (CancelsOf(fd).load(std::memory_order_acquire) != cancels) {
                if (lpNumberOfCharsWritten != nullptr) *lpNumberOfCharsWritten = done;
                SetLastError(ERROR_OPERATION_ABORTED);
                return FALSE;
            }
            if (seen == 0 || (seen < 0 && errno == EINTR)) continue;
        }
        std::size_t size = nNumberOfCharsToWrite - done;
        if (piece) size = std::min<std::size_t>(size, PIPE_BUF);
        ssize_t wrote = ::write(fd, bytes + done, size);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // A descriptor left non-blocking by whoever gave it to us: wait
            // for room as a blocking one would.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                (void)::poll(&ready, 1, kCancelCheckMs);
                continue;
            }
            if (lpNumberOfCharsWritten != nullptr) *lpNumberOfCharsWritten = done;
            SetLastError(Platform::Win32ErrorFromErrno(errno));
            return FALSE;
        }
        done += static_cast<DWORD>(wrote);
    }
    if (lpNumberOfCharsWritten != nullptr) *lpNumberOfCharsWritten = done;
    return TRUE;
}

extern "C" BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    int fd = DescriptorOf(hFile);
    if (fd < 0 || lpOverlapped != nullptr) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CancelsOf(fd).fetch_add(1, std::memory_order_acq_rel);
    return TRUE;
}
