// Owners of the platform objects the content pages open, each released once,
// by its own operation, when the owner goes (or earlier, by Close).
#pragma once

#include <string>

#include "platform/Files.h"
#include "server/OwnedHandle.h"

namespace Pages {

struct CFileHandleTraits {
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE file) { return file != INVALID_HANDLE_VALUE && file != nullptr; }
    static void Close(HANDLE file) { CloseHandle(file); }
};

struct CFindSearchTraits {
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE search) { return search != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE search) { FindClose(search); }
};

// The object owned is the file's path: the file exists only for one request
// and is deleted when the owner goes.
struct CTemporaryFileTraits {
    static std::u16string Empty() { return {}; }
    static bool IsValid(const std::u16string& path) { return !path.empty(); }
    static void Close(const std::u16string& path) { DeleteFileW(path.c_str()); }
};

using CFileHandle = HTTPServer::COwnedHandle<HANDLE, CFileHandleTraits>;
using CFindSearch = HTTPServer::COwnedHandle<HANDLE, CFindSearchTraits>;
using CTemporaryFile = HTTPServer::COwnedHandle<std::u16string, CTemporaryFileTraits>;

}  // namespace Pages
