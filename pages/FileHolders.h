// Owners of the platform objects the content pages open, each released once,
// by its own operation, when the owner goes (or earlier, on request).
#pragma once

#include <string>

#include "platform/Files.h"

namespace Pages {

class CFileHandle {
public:
    explicit CFileHandle(HANDLE handle) : m_Handle(handle) {}
    ~CFileHandle() { Close(); }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;

    bool IsOpen() const { return m_Handle != INVALID_HANDLE_VALUE && m_Handle != nullptr; }
    HANDLE Get() const { return m_Handle; }
    void Close() {
        if (IsOpen()) CloseHandle(m_Handle);
        m_Handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_Handle;
};

class CFindSearch {
public:
    explicit CFindSearch(HANDLE handle) : m_Handle(handle) {}
    ~CFindSearch() { Close(); }
    CFindSearch(const CFindSearch&) = delete;
    CFindSearch& operator=(const CFindSearch&) = delete;

    bool IsOpen() const { return m_Handle != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_Handle; }
    void Close() {
        if (IsOpen()) FindClose(m_Handle);
        m_Handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_Handle;
};

// A file that exists only for one request: deleted when the owner goes.
class CTemporaryFile {
public:
    explicit CTemporaryFile(std::u16string path) : m_Path(std::move(path)) {}
    ~CTemporaryFile() { Delete(); }
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;

    const std::u16string& Path() const { return m_Path; }
    void Delete() {
        if (!m_Path.empty()) DeleteFileW(m_Path.c_str());
        m_Path.clear();
    }

private:
    std::u16string m_Path;
};

}  // namespace Pages
