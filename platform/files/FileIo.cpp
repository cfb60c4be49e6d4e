/*
 * Carries out the Win32 file calls on POSIX descriptors. CreateFileW converts the wide path, opens
 * it and wraps the descriptor in a HANDLE; the calls that take a handle first get the descriptor
 * back through DescriptorOf. Failures show in the return value, with the reason in the thread's
 * last error. Reads and writes both move the position kept by the open descriptor, so their order
 * matters, and overlapped requests are refused.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/Files.h"
#include "platform/core/Handle.h"
#include "platform/files/Paths.h"
#include "platform/systime/Epoch.h"

namespace {

using Platform::Files::SetLastFileError;

// The descriptor behind a file handle, or -1 with ERROR_INVALID_HANDLE.
int DescriptorOf(HANDLE handle) {
    int fd = Platform::FdFromHandle(handle);
    if (fd < 0) SetLastError(ERROR_INVALID_HANDLE);
    return fd;
}

// On failure errno is still that of the last open, which the callers depend on.
int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd = 0;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens an existing file, or creates it when it is missing; tells which it
// did. A file removed or created by someone else in between is retried, so the
// answer is always true of the file that was opened.
int OpenOrCreate(const char* path, int flags, mode_t mode, bool& existed) {
    // The bound keeps a name that appears and vanishes from holding the caller forever. A dangling
    // symbolic link also runs through all the rounds: the plain open reports ENOENT and the
    // exclusive create EEXIST, so the call fails with EEXIST.
    for (int round = 0; round < 8; ++round) {
        int fd = OpenRetrying(path, flags, mode);
        if (fd >= 0) {
            existed = true;
            return fd;
        }
        if (errno != ENOENT) return -1;
        // O_EXCL makes success proof that this call created the file. O_TRUNC is dropped because a
        // new file is empty anyway.
        fd = OpenRetrying(path, (flags & ~O_TRUNC) | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            existed = false;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

// Share mode, security attributes and template have no effect, so an open is never refused because
// of another handle's share mode. The descriptor is checked after opening, and a handle is made
// only when those checks pass.
extern "C" HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    std::optional<std::string> path = Platform::Files::PathFromWide(lpFileName);
    if (!path) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Only the two generic bits count. A request with neither opens read-only, which is enough for
    // the time, size and type queries.
    bool reads = (dwDesiredAccess & GENERIC_READ) != 0;
    bool writes = (dwDesiredAccess & GENERIC_WRITE) != 0;
    // Non-blocking only while opening: a FIFO would otherwise wait for a writer.
    int flags = (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Matters only when the file is created, and the process umask still cuts it down: 0666 under
    // umask 022 gives 0644.
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;

    int fd = -1;
    bool existed = true;
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            fd = OpenRetrying(path->c_str(), flags | O_CREAT | O_EXCL, mode);
            existed = false;
            break;
        case CREATE_ALWAYS:
            fd = OpenOrCreate(path->c_str(), flags | O_TRUNC, mode, existed);
            break;
        case OPEN_EXISTING:
            fd = OpenRetrying(path->c_str(), flags, mode);
            break;
        case OPEN_ALWAYS:
            fd = OpenOrCreate(path->c_str(), flags, mode, existed);
            break;
        case TRUNCATE_EXISTING:
            // POSIX leaves O_TRUNC on a read-only open unspecified, so the request is refused
            // before the file is touched.
            if (!writes) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            fd = OpenRetrying(path->c_str(), flags | O_TRUNC, mode);
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        SetLastFileError(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat status {};
    // Keeps the errno of the first failing step, since the close below may overwrite it.
    // Directories are turned away unless the caller passed FILE_FLAG_BACKUP_SEMANTICS, and
    // O_NONBLOCK is cleared last so that later reads and writes wait as usual.
    int error = 0;
    if (::fstat(fd, &status) != 0)
        error = errno;  // NOLINT(bugprone-branch-clone): each errno belongs to the call before it
    else if (S_ISDIR(status.st_mode) && (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0)
        error = EISDIR;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        SetLastFileError(error);
        return INVALID_HANDLE_VALUE;
    }
    bool reportsExisting = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    // Success sets the last error too. OPEN_ALWAYS on a missing file leaves NO_ERROR; the same
    // call repeated leaves ERROR_ALREADY_EXISTS.
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : NO_ERROR);
    return Platform::HandleFromFd(fd);
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                          LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = DescriptorOf(hFile);
    if (fd < 0) return FALSE;
    const char* data = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    // write may take less than it is offered, so the rest is offered again. On an error the count
    // so far is still reported: 4096 of 10000 bytes written gives FALSE and 4096.
    while (done < nNumberOfBytesToWrite) {
        ssize_t written = ::write(fd, data + done, nNumberOfBytesToWrite - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            // A live handle without write access is a refusal, not a bad handle.
            SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : Platform::Files::FileErrorFromErrno(errno));
            break;
        }
        done += static_cast<DWORD>(written);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return done == nNumberOfBytesToWrite ? TRUE : FALSE;
}

// Reads until the buffer is full or the input ends, so on a pipe it waits for the whole amount or
// for the writers to close. End of input is a success with a smaller count: a 100-byte file asked
// for 4096 gives TRUE and 100, then TRUE and 0.
extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = DescriptorOf(hFile);
    if (fd < 0) return FALSE;
    char* data = static_cast<char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToRead) {
        ssize_t got = ::read(fd, data + done, nNumberOfBytesToRead - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
            // EBADF on a live handle means that it was not opened for reading.
            SetLastError(error == EIO     ? ERROR_READ_FAULT
                         : error == EBADF ? ERROR_ACCESS_DENIED
                                          : Platform::Files::FileErrorFromErrno(error));
            return FALSE;
        }
        if (got == 0) break;
        done += static_cast<DWORD>(got);
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
    return TRUE;
}

extern "C" BOOL DeleteFileW(LPCWSTR lpFileName) {
    std::optional<std::string> path = Platform::Files::PathFromWide(lpFileName);
    if (!path) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    // unlink removes the name at once; handles already open on the file keep working until they
    // are closed.
    if (::unlink(path->c_str()) != 0) {
        SetLastFileError(errno);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                            LPFILETIME lpLastWriteTime) {
    int fd = DescriptorOf(hFile);
    if (fd < 0) return FALSE;
    struct statx status {};
    // statx is used because struct stat has no birth time on Linux. stx_mask tells afterwards
    // whether the file system supplied one.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
        SetLastFileError(errno);
        return FALSE;
    }
    auto instant = [](const statx_timestamp& stamp) {
        return timespec{static_cast<time_t>(stamp.tv_sec), static_cast<long>(stamp.tv_nsec)};
    };
    FILETIME written{}, accessed{}, created{};
    if (!Platform::Time::FileTimeFromTimespec(instant(status.stx_mtime), written) ||
        !Platform::Time::FileTimeFromTimespec(instant(status.stx_atime), accessed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without a usable birth time the last write time takes its place, so a creation time is
    // always reported.
    if ((status.stx_mask & STATX_BTIME) == 0 ||
        !Platform::Time::FileTimeFromTimespec(instant(status.stx_btime), created))
        created = written;
    // The outputs are written only after the conversions, so a failed call leaves them untouched.
    if (lpCreationTime != nullptr) *lpCreationTime = created;
    if (lpLastAccessTime != nullptr) *lpLastAccessTime = accessed;
    if (lpLastWriteTime != nullptr) *lpLastWriteTime = written;
    return TRUE;
}

extern "C" DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    int fd = DescriptorOf(hFile);
    if (fd < 0) return INVALID_FILE_SIZE;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        SetLastFileError(errno);
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<ULONGLONG>(status.st_size);
    // A size of 5368709120 (0x140000000) gives 1 here and 0x40000000 as the return value.
    if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    // A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, so a cleared last error is what tells
    // such a size from a failure.
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

extern "C" DWORD GetFileType(HANDLE hFile) {
    int fd = DescriptorOf(hFile);
    if (fd < 0) return FILE_TYPE_UNKNOWN;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        SetLastFileError(errno);
        return FILE_TYPE_UNKNOWN;
    }
    // FILE_TYPE_UNKNOWN is also a real answer, for a block device for example; NO_ERROR sets it
    // apart from a failed call.
    SetLastError(NO_ERROR);
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(status.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}
