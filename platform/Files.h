// Files, directories and the temporary directory. Paths are UTF-16 text kept
// as UTF-8 on disk; "/" separates directories (a backslash is an ordinary name
// character), and a relative path is taken from the process's working directory.
// File handles are the same descriptor handles the HTTP layer accepts in
// file-handle chunks, and CloseHandle closes them.
#pragma once

#include "platform/TimeTypes.h"
#include "platform/WinTypes.h"

struct OVERLAPPED;
struct SECURITY_ATTRIBUTES;
using LPOVERLAPPED = OVERLAPPED*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

constexpr DWORD MAX_PATH = 260;

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;

// Share modes. Accepted and not enforced: Linux has no mandatory sharing, and
// every caller here opens a file of its own or only reads.
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// File attributes (WIN32_FIND_DATAW::dwFileAttributes, CreateFileW).
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
// CreateFileW: allows opening a directory.
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// GetFileType results.
constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
constexpr DWORD FILE_TYPE_DISK = 0x0001;
constexpr DWORD FILE_TYPE_CHAR = 0x0002;
constexpr DWORD FILE_TYPE_PIPE = 0x0003;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

extern "C" {

// The temporary directory: $TMPDIR when it is set and not empty, else "/tmp",
// always ending in "/" (the directory need not exist). Returns its length in
// characters without the terminator; when nBufferLength is too small, writes
// nothing and returns the length needed with the terminator. 0 is failure.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// Names a file "<path>/<up to 3 prefix characters><hex number>.TMP" into
// lpTempFileName (MAX_PATH characters). uUnique 0: picks a number whose file
// does not exist yet and creates that file, empty, atomically (a name is never
// handed to two callers, in this process or any other), and returns the
// number; otherwise only forms the name from uUnique. 0 is failure with the
// last error set (ERROR_FILE_EXISTS when every number is taken,
// ERROR_INVALID_NAME when the name would not fit MAX_PATH).
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);

// Opens or creates a file. dwDesiredAccess: GENERIC_READ and/or GENERIC_WRITE.
// CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file with the last error
// ERROR_ALREADY_EXISTS (CREATE_ALWAYS empties it), and with 0 otherwise.
// A directory opens only with FILE_FLAG_BACKUP_SEMANTICS (else
// ERROR_ACCESS_DENIED). Opening never blocks, not even on a FIFO; what was
// opened can be told by GetFileType. New files get mode 0666 less the umask
// (0444 less it for FILE_ATTRIBUTE_READONLY). Security attributes and the
// template handle are ignored. INVALID_HANDLE_VALUE is failure with the last
// error set (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS for
// CREATE_NEW, ERROR_ACCESS_DENIED, ERROR_INVALID_NAME for an empty name or
// invalid UTF-16, ERROR_INVALID_PARAMETER for an unknown disposition).
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);

// Writes all nNumberOfBytesToWrite bytes at the file position, which moves on
// past them. FALSE is failure (ERROR_DISK_FULL when the disk or the process's
// file size limit is reached); *lpNumberOfBytesWritten (may be null) then holds
// what was written. lpOverlapped must be null.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

// Reads up to nNumberOfBytesToRead bytes from the file position; fewer only at
// the end of the file (TRUE with 0 bytes there). lpOverlapped must be null.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);

// Free and total bytes of the file system that holds lpDirectoryName (any
// path on it, a file too); each pointer may be null. "Available to caller" is
// what an unprivileged process may still write (without the blocks kept for
// root), never more than the total free. FALSE is failure with the last error
// set (ERROR_PATH_NOT_FOUND / ERROR_FILE_NOT_FOUND for a missing path,
// ERROR_INVALID_NAME for an empty name or invalid UTF-16).
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                         ULARGE_INTEGER* lpTotalNumberOfBytes, ULARGE_INTEGER* lpTotalNumberOfFreeBytes);

// Removes a file (also one that is still open). A directory is refused with
// ERROR_ACCESS_DENIED, a missing file with ERROR_FILE_NOT_FOUND.
BOOL DeleteFileW(LPCWSTR lpFileName);

// The file's times; each pointer may be null. The creation time is the birth
// time where the file system keeps one, else the last-write time.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime);

// The size: returns the low 32 bits and stores the high 32 bits in
// *lpFileSizeHigh (when not null). On success the last error is NO_ERROR, so a
// low part of INVALID_FILE_SIZE is failure only with a pending error.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);

// FILE_TYPE_DISK for a regular file or a directory, FILE_TYPE_CHAR for a
// character device, FILE_TYPE_PIPE for a FIFO or socket, FILE_TYPE_UNKNOWN
// otherwise (the last error then tells a bad handle from an odd file).
DWORD GetFileType(HANDLE hFile);

// Enumerates the directory entries that match a pattern "[dir/]name", where
// the name may hold "*" and "?" and is matched without regard to case; "*.*"
// matches every name, with or without a dot, "." and ".." included. Each entry
// is reported as it is found on disk, symbolic links followed:
// FILE_ATTRIBUTE_DIRECTORY for directories, FILE_ATTRIBUTE_DEVICE for what is
// neither a directory nor a regular file, FILE_ATTRIBUTE_NORMAL for a plain
// regular file, plus READONLY (no owner write permission) and HIDDEN (a name
// beginning with "."). Sizes are 0 for directories. Entries that vanish during
// the search, dangling links and names that are not UTF-8 are passed over.
// FindFirstFileW returns a search handle for FindNextFileW and FindClose (not
// CloseHandle), or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing
// matches or ERROR_PATH_NOT_FOUND when the directory cannot be read.
// FindNextFileW returns FALSE with ERROR_NO_MORE_FILES at the end.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

}  // extern "C"
