/*
 * Acquires a package's inbound credentials and its largest token size, and frees the handle on
 * destruction.
 */
#include "auth/Credentials.h"

namespace Auth {

CCredHandle::~CCredHandle() {
    if (m_Handle.dwLower != 0 || m_Handle.dwUpper != 0) {
        FreeCredentialsHandle(&m_Handle);
        m_Handle = CredHandle{};
    }
}

void CCredHandle::Acquire(PCWSTR package) {
    TimeStamp expiry{};
    m_Status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                         &m_Handle, &expiry);
    if (m_Status != SEC_E_OK) return;
    PSecPkgInfoW info = nullptr;
    // This overwrites the status of the acquisition. If the query fails, the handle is still held
    // and the destructor frees it.
    m_Status = QuerySecurityPackageInfoW(package, &info);
    if (m_Status == SEC_E_OK) {
        m_MaxToken = info->cbMaxToken;
        FreeContextBuffer(info);
    }
}

}  // namespace Auth
