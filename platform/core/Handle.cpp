/*
 * Wraps a file descriptor in a small heap object whose address serves as the HANDLE, and keeps one
 * last-error value per thread. Handles coming back in pass through AsFdHandle, which checks the
 * object's tag before the descriptor is used. errno values are turned into Win32 codes by a single
 * switch.
 */
#include "platform/core/Handle.h"

#include <unistd.h>
#include <cerrno>

namespace {

thread_local DWORD t_LastError = 0;

// A magic tag tells our handles apart from stray pointers and from handles the
// HTTP layer gives out for request queues.
constexpr std::uint32_t kFdHandleTag = 0x46444844;  // "DHDF"

struct CFdHandle {
    std::uint32_t m_Tag = kFdHandleTag;
    int m_Fd = -1;
};

// The tag is read through the pointer, so anything other than null and INVALID_HANDLE_VALUE must
// point to readable memory.
CFdHandle* AsFdHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* object = static_cast<CFdHandle*>(handle);
    return object->m_Tag == kFdHandleTag ? object : nullptr;
}

}  // namespace

extern "C" DWORD GetLastError() {
    return t_LastError;
}
extern "C" void SetLastError(DWORD error) {
    t_LastError = error;
}

extern "C" BOOL CloseHandle(HANDLE handle) {
    CFdHandle* object = AsFdHandle(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fd = object->m_Fd;
    object->m_Tag = 0;
    delete object;
    // Linux releases the descriptor even when close reports EINTR, so that counts as success.
    // Retrying could close a descriptor another thread has just been given. The handle is gone
    // even when this returns FALSE.
    if (::close(fd) != 0 && errno != EINTR) {
        SetLastError(Platform::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

namespace Platform {

HANDLE HandleFromFd(int fd) {
    auto* object = new CFdHandle;
    object->m_Fd = fd;
    return object;
}

int FdFromHandle(HANDLE handle) {
    CFdHandle* object = AsFdHandle(handle);
    return object == nullptr ? -1 : object->m_Fd;
}

DWORD Win32ErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return NO_ERROR;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EDQUOT:
            return ERROR_NOT_ENOUGH_QUOTA;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case EADDRINUSE:
            return ERROR_SHARING_VIOLATION;
        case ECONNRESET:
        case EPIPE:
        case ENOTCONN:
            return ERROR_CONNECTION_INVALID;
        // EIO does not say which direction failed; ReadFile picks ERROR_READ_FAULT itself.
        case EIO:
            return ERROR_WRITE_FAULT;
        // Codes without an entry, ELOOP for example, end up here.
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace Platform
