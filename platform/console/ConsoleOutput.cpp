#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include "platform/Console.h"
#include "platform/core/Handle.h"

namespace {

// Pseudo-handles: no object behind them, so there is nothing to close.
HANDLE const kStandardOutput = reinterpret_cast<HANDLE>(std::uintptr_t{0x5D0001});
HANDLE const kStandardError = reinterpret_cast<HANDLE>(std::uintptr_t{0x5D0002});

int DescriptorOf(HANDLE handle) {
    if (handle == kStandardOutput) return STDOUT_FILENO;
    if (handle == kStandardError) return STDERR_FILENO;
    return -1;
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
    DWORD done = 0;
    while (done < nNumberOfCharsToWrite) {
        ssize_t wrote = ::write(fd, bytes + done, nNumberOfCharsToWrite - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // A descriptor left non-blocking by whoever gave it to us: wait
            // for room as a blocking one would.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                (void)::poll(&ready, 1, -1);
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
