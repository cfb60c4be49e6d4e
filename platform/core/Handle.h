// Private: how a HANDLE maps onto a file descriptor. Every platform module that
// hands out or accepts file handles (files, the HTTP layer's file chunks) uses
// this one representation, so a handle from CreateFileW can go to the HTTP layer.
#pragma once

#include "platform/WinTypes.h"

namespace Platform {

// A handle owns one descriptor; CloseHandle closes it and frees the handle.
HANDLE HandleFromFd(int fd);
// The descriptor of a live handle, or -1 for null / INVALID_HANDLE_VALUE / a
// handle that is not a descriptor handle.
int FdFromHandle(HANDLE handle);

// errno to the Win32 code used across platform/, in one place.
DWORD Win32ErrorFromErrno(int error);

}  // namespace Platform
