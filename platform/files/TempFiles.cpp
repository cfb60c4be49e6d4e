/*
 * Finds the directory for temporary files and makes names from a directory, a prefix, a
 * hexadecimal number and ".TMP". GetTempFileNameW either composes a name from the caller's number
 * or, given 0, tries numbers until it has created a new empty file. The starting points come from
 * a counter shared by all threads of the process.
 */
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/Files.h"
#include "platform/files/Paths.h"

namespace {

// Where numbers are tried from. Seeded per process so that two programs
// starting together rarely walk the same sequence; O_EXCL settles any meeting.
std::atomic<unsigned> g_NextUnique{static_cast<unsigned>(::getpid()) * 2654435761u ^
                                   static_cast<unsigned>(::time(nullptr))};

// "<number in upper-case hexadecimal>.TMP"
std::u16string Suffix(unsigned number) {
    // The loop runs at least once, so 0 gives "0.TMP"; 26 gives "1A.TMP", without padding.
    std::u16string digits;
    do {
        digits.insert(digits.begin(), u"0123456789ABCDEF"[number % 16]);
        number /= 16;
    } while (number != 0);
    return digits + u".TMP";
}

}  // namespace

extern "C" DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    const char* variable = std::getenv("TMPDIR");
    std::string path = variable != nullptr && *variable != '\0' ? variable : "/tmp";
    if (path.back() != '/') path += '/';
    std::optional<std::u16string> wide = Platform::Files::WideFromName(path);
    if (!wide) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    // With "/tmp/" a short buffer yields 6, the size including the terminator, while success
    // yields 5, the length without it.
    auto needed = static_cast<DWORD>(wide->size() + 1);
    if (lpBuffer == nullptr || nBufferLength < needed) return needed;
    wide->copy(lpBuffer, wide->size());
    lpBuffer[wide->size()] = u'\0';
    return needed - 1;
}

extern "C" UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
    if (lpPathName == nullptr || lpTempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(lpPathName);
    if (!base.empty() && base.back() != u'/') base += u'/';
    // A prefix longer than three characters is cut; a shorter one is taken whole.
    if (lpPrefixString != nullptr) base += std::u16string_view(lpPrefixString).substr(0, 3);

    auto compose = [&](unsigned number) { return base + Suffix(number); };
    auto deliver = [&](const std::u16string& name) {
        name.copy(lpTempFileName, name.size());
        lpTempFileName[name.size()] = u'\0';
    };
    // The longest name, four hexadecimal digits, must fit with its terminator.
    if (compose(0xFFFF).size() + 1 > MAX_PATH) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (uUnique != 0) {
        // No file is created or looked for here: the name may already be taken.
        deliver(compose(uUnique & 0xFFFF));
        return uUnique & 0xFFFF;
    }

    unsigned start = g_NextUnique.fetch_add(1, std::memory_order_relaxed);
    for (unsigned attempt = 0; attempt < 0xFFFF; ++attempt) {
        // A start of 65534 tries 65535 first and then wraps to 1.
        unsigned number = (start + attempt) % 0xFFFF + 1;  // 1 to 0xFFFF: 0 means failure
        std::u16string name = compose(number);
        std::optional<std::string> path = Platform::Files::PathFromWide(name.c_str());
        if (!path) {
            SetLastError(ERROR_INVALID_NAME);
            return 0;
        }
        // O_EXCL makes the test and the creation one step, so a name is delivered only if this
        // call made the file.
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            deliver(name);
            return number;
        }
        if (errno != EEXIST) {
            Platform::Files::SetLastFileError(errno);
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}
