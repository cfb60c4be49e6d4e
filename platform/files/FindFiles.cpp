/*
 * Walks a directory and returns the entries that match a wildcard, one Win32 find record per call,
 * on top of opendir, readdir and statx. FindFirstFileW splits the path, opens the directory and
 * fetches the first match, so a handle is returned only once something has matched. FindNextFileW
 * continues from the position kept in the DIR stream, and FindClose ends the search. Errors reach
 * the caller through SetLastError.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Files.h"
#include "platform/files/Paths.h"
#include "platform/systime/Epoch.h"

namespace {

// Told apart from descriptor handles by its tag, which sits where theirs does.
constexpr std::uint32_t kFindHandleTag = 0x444E4946;  // "FIND"

struct CFindHandle {
    std::uint32_t m_Tag = kFindHandleTag;
    DIR* m_Directory = nullptr;
    std::string m_Pattern;

    // Runs after a failed opendir too, hence the null test.
    ~CFindHandle() {
        m_Tag = 0;
        if (m_Directory != nullptr) ::closedir(m_Directory);
    }
};

CFindHandle* AsFindHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* object = static_cast<CFindHandle*>(handle);
    return object->m_Tag == kFindHandleTag ? object : nullptr;
}

bool Matches(const std::string& pattern, const char* name) {
    // "*.*" has always meant "everything", names without a dot included.
    if (pattern == "*" || pattern == "*.*") return true;
    // The whole name must match, letter case is ignored, and a backslash in the pattern is an
    // ordinary character.
    return ::fnmatch(pattern.c_str(), name, FNM_NOESCAPE | FNM_CASEFOLD) == 0;
}

// Fills the record for one entry; false for an entry to pass over.
bool Describe(DIR* directory, const char* name, WIN32_FIND_DATAW& data) {
    std::optional<std::u16string> wide = Platform::Files::WideFromName(name);
    if (!wide || wide->size() >= MAX_PATH) return false;
    struct statx status {};
    // Resolved against the open directory, so the working directory plays no part. With flags 0
    // symbolic links are followed: the record describes the target, and a dangling link is passed
    // over.
    if (::statx(::dirfd(directory), name, 0, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return false;

    auto fileTime = [](const statx_timestamp& stamp, FILETIME& time) {
        return Platform::Time::FileTimeFromTimespec(
            timespec{static_cast<time_t>(stamp.tv_sec), static_cast<long>(stamp.tv_nsec)}, time);
    };
    WIN32_FIND_DATAW result{};
    if (!fileTime(status.stx_mtime, result.ftLastWriteTime)) return false;
    if (!fileTime(status.stx_atime, result.ftLastAccessTime)) result.ftLastAccessTime = result.ftLastWriteTime;
    // Not every file system reports a birth time; the mask tells whether the field was filled in.
    if ((status.stx_mask & STATX_BTIME) == 0 || !fileTime(status.stx_btime, result.ftCreationTime))
        result.ftCreationTime = result.ftLastWriteTime;

    DWORD attributes = 0;
    if (S_ISDIR(status.stx_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISREG(status.stx_mode)) {
        // A size of 5 GiB, 0x140000000, becomes high 1 and low 0x40000000.
        result.nFileSizeHigh = static_cast<DWORD>(status.stx_size >> 32);
        result.nFileSizeLow = static_cast<DWORD>(status.stx_size & 0xFFFFFFFFu);
    } else {
        attributes |= FILE_ATTRIBUTE_DEVICE;
    }
    if ((status.stx_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    bool dots = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
    if (name[0] == '.' && !dots) attributes |= FILE_ATTRIBUTE_HIDDEN;
    result.dwFileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    // The zeroed record supplies the terminator, since the length was checked to be below
    // MAX_PATH.
    wide->copy(result.cFileName, wide->size());
    data = result;
    return true;
}

// The next matching entry; false at the end (or on a read error, which ends
// the search the same way).
bool Advance(CFindHandle& search, WIN32_FIND_DATAW& data) {
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(search.m_Directory);
        if (entry == nullptr) return false;
        // The name is tested first, which spares a statx call for entries that don't match.
        if (Matches(search.m_Pattern, entry->d_name) && Describe(search.m_Directory, entry->d_name, data)) return true;
    }
}

}  // namespace

extern "C" HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    std::optional<std::string> text = Platform::Files::PathFromWide(lpFileName);
    if (!text || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::string::size_type slash = text->rfind('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : text->substr(0, slash));
    std::string pattern = slash == std::string::npos ? *text : text->substr(slash + 1);
    // A path ending in a slash leaves no pattern.
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    auto* search = new CFindHandle;
    search->m_Pattern = pattern;
    search->m_Directory = ::opendir(directory.c_str());
    if (search->m_Directory == nullptr) {
        delete search;
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!Advance(*search, *lpFindFileData)) {
        delete search;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return search;
}

extern "C" BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    CFindHandle* search = AsFindHandle(hFindFile);
    if (search == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The handle stays open at the end; the caller still has to pass it to FindClose.
    if (!Advance(*search, *lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL FindClose(HANDLE hFindFile) {
    CFindHandle* search = AsFindHandle(hFindFile);
    if (search == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete search;
    return TRUE;
}
