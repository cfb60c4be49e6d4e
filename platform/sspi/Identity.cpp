// Who the calling thread is: the impersonated client, or the process's user.
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/Sspi.h"
#include "platform/sspi/SspiObjects.h"
#include "platform/sspi/SspiText.h"

namespace Platform::Sspi {
namespace {

// An empty optional means that the thread is not impersonating, which differs from a client whose
// name is an empty string.
thread_local std::optional<std::u16string> t_ClientName;

// Looks up the effective user id. Without a passwd entry the name is the number itself, so uid
// 1000 gives "1000".
std::u16string ProcessUserName() {
    uid_t uid = ::geteuid();
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest, hence the fixed size.
    std::vector<char> buffer(static_cast<std::size_t>(suggested > 0 ? suggested : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        // pw_name points into buffer, so it is converted before the buffer goes away.
        return SspiText::FromUtf8(found->pw_name);
    }
    return SspiText::FromUtf8(std::to_string(uid));
}

}  // namespace

void SetThreadClientName(std::u16string name) { t_ClientName = std::move(name); }
void ClearThreadClientName() { t_ClientName.reset(); }
bool ThreadIsImpersonating() { return t_ClientName.has_value(); }

}  // namespace Platform::Sspi

extern "C" BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    if (pcbBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string name = Platform::Sspi::t_ClientName ? *Platform::Sspi::t_ClientName : Platform::Sspi::ProcessUserName();
    // Counted in UTF-16 units with the terminator: "alice" needs 6. The same count is reported on
    // success and on a short buffer.
    DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (lpBuffer == nullptr || *pcbBuffer < needed) {
        *pcbBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    name.copy(lpBuffer, name.size());
    lpBuffer[name.size()] = u'\0';
    *pcbBuffer = needed;
    return TRUE;
}
