// The console: the key check of the entry point, and standard output and
// standard error, where traces go.
#pragma once

#include "platform/WinTypes.h"

extern "C" {

// Non-zero when a key press is waiting on the console; the key is not read.
// - On a terminal (standard input, in the foreground), the first call switches
//   it to non-canonical, no-echo input, so that any key counts without Enter;
//   the previous mode is restored when the process exits (unread keys are
//   discarded then, so they do not reach the shell).
// - When standard input is not a terminal, a waiting byte counts as a key;
//   end of input, a closed or unreadable input never does.
// - From program start SIGINT and SIGTERM are caught: after either one this
//   reports non-zero for good, so Ctrl+C and a service stop take the same
//   orderly path as a key. A second such signal ends the process at once.
int _kbhit(void);

// GetStdHandle numbers.
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The process's standard output or standard error as a console handle. It is
// not owned: never closed, valid for the life of the process, and it follows
// whatever descriptor 1 or 2 names at the time of each write. Whether that
// descriptor is a pipe or socket (written to in pieces a cancel can reach)
// is looked up at the handle's first write and kept for the process; a
// forked child looks again.
// INVALID_HANDLE_VALUE for any other number.
HANDLE GetStdHandle(DWORD nStdHandle);

// Writes all nNumberOfCharsToWrite bytes (UTF-8) to a handle from
// GetStdHandle, straight to the descriptor with no buffer in between; it
// waits as long as the reader takes, so a reader that never reads keeps it
// waiting for good. Signals and partial writes are retried. FALSE is failure
// with the last error set (ERROR_INVALID_HANDLE for another handle,
// ERROR_CONNECTION_INVALID when the reader has closed its end, which raises
// SIGPIPE unless it is ignored, as HttpInitialize does); *lpNumberOfCharsWritten
// (may be null) then holds what went out. lpReserved must be null.
BOOL WriteConsoleA(HANDLE hConsoleOutput, LPCVOID lpBuffer, DWORD nNumberOfCharsToWrite, LPDWORD lpNumberOfCharsWritten,
                   LPVOID lpReserved);

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Cancels the writes to a handle from GetStdHandle that are waiting for the
// reader at the time of the call: each returns FALSE with
// ERROR_OPERATION_ABORTED within about 50 ms, *lpNumberOfCharsWritten holding
// what went out. Writes begun after the call are not affected. lpOverlapped
// must be null (ERROR_INVALID_PARAMETER); another handle: ERROR_INVALID_HANDLE.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

}  // extern "C"
