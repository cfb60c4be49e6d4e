/*
 * Reports the kernel's id of the calling thread as a DWORD.
 */
#include <unistd.h>

#include "platform/Console.h"

extern "C" DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(::gettid()); }
