/*
 * Answers disk space queries with statvfs on the file system holding the given path, turning block
 * counts into bytes.
 */
#include <sys/statvfs.h>
#include <cerrno>

#include "platform/Files.h"
#include "platform/files/Paths.h"

extern "C" BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                                    ULARGE_INTEGER* lpTotalNumberOfBytes, ULARGE_INTEGER* lpTotalNumberOfFreeBytes) {
    std::optional<std::string> path = Platform::Files::PathFromWide(lpDirectoryName);
    if (!path) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    struct statvfs status {};
    int result = 0;
    do {
        result = ::statvfs(path->c_str(), &status);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        Platform::Files::SetLastFileError(errno);
        return FALSE;
    }
    // statvfs counts in units of f_frsize. The product is taken in 64 bits: 2000000 blocks of 4096
    // bytes are 8192000000, more than a DWORD holds.
    auto block = static_cast<ULONGLONG>(status.f_frsize);
    // f_bavail leaves out blocks reserved for privileged processes while f_bfree counts them, so
    // this figure can be the smaller one.
    if (lpFreeBytesAvailableToCaller != nullptr)
        lpFreeBytesAvailableToCaller->QuadPart = static_cast<ULONGLONG>(status.f_bavail) * block;
    if (lpTotalNumberOfBytes != nullptr)
        lpTotalNumberOfBytes->QuadPart = static_cast<ULONGLONG>(status.f_blocks) * block;
    if (lpTotalNumberOfFreeBytes != nullptr)
        lpTotalNumberOfFreeBytes->QuadPart = static_cast<ULONGLONG>(status.f_bfree) * block;
    return TRUE;
}
