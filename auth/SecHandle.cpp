/*
 * Deletes the owned security context when its owner is destroyed.
 */
#include "auth/SecHandle.h"

namespace Auth {

CSecHandle::~CSecHandle() {
    if (m_Handle.dwLower != 0 || m_Handle.dwUpper != 0) {
        DeleteSecurityContext(&m_Handle);
        m_Handle = CtxtHandle{};
    }
}

}  // namespace Auth
