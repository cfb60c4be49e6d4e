// The console key check of the entry point.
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

}  // extern "C"
