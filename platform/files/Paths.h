// Private: UTF-16 path text to the byte names the kernel takes, and back.
#pragma once

#include <optional>
#include <string>

#include "platform/WinTypes.h"

namespace Platform::Files {

// The UTF-8 form of a NUL-terminated UTF-16 path; nothing for a null or empty
// path, an unpaired surrogate, or (after the terminator is stripped) no text.
std::optional<std::string> PathFromWide(LPCWSTR path);
// Strict UTF-8 to UTF-16; nothing when the bytes are not UTF-8.
std::optional<std::u16string> WideFromName(const std::string& name);

// errno as a Win32 code, with the meanings file operations give some codes
// that the shared mapping does not know or maps for sockets.
DWORD FileErrorFromErrno(int error);
// SetLastError(FileErrorFromErrno(error)).
void SetLastFileError(int error);

}  // namespace Platform::Files
