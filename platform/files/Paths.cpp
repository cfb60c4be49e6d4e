/*
 * Converts paths between UTF-16 and UTF-8 and turns errno values into Win32 codes for file calls.
 * Text that doesn't convert cleanly gives an empty optional, so a caller can't act on a mangled
 * name by mistake.
 */
#include "platform/files/Paths.h"

#include <boost/locale/encoding_utf.hpp>

#include <cerrno>

#include "platform/core/Handle.h"

namespace Platform::Files {

std::optional<std::string> PathFromWide(LPCWSTR path) {
    // Tested before the view is built, because that reads through the pointer to find the length.
    if (path == nullptr || *path == u'\0') return std::nullopt;
    std::u16string_view text(path);
    try {
        return boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size(), boost::locale::conv::stop);
    } catch (const boost::locale::conv::conversion_error&) {
        return std::nullopt;
    }
}

// An empty name converts to an empty string, not to nullopt.
std::optional<std::u16string> WideFromName(const std::string& name) {
    try {
        return boost::locale::conv::utf_to_utf<char16_t>(name.data(), name.data() + name.size(),
                                                         boost::locale::conv::stop);
    } catch (const boost::locale::conv::conversion_error&) {
        return std::nullopt;
    }
}

DWORD FileErrorFromErrno(int error) {
    switch (error) {
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EFBIG:
            return ERROR_DISK_FULL;
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case ENXIO:
            return ERROR_NOT_SUPPORTED;
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EIO:
            return ERROR_WRITE_FAULT;
        default:
            // ENOENT, for one, goes on to the shared mapping.
            return Win32ErrorFromErrno(error);
    }
}

void SetLastFileError(int error) {
    SetLastError(FileErrorFromErrno(error));
}

}  // namespace Platform::Files
