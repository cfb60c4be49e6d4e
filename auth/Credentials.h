// One security package's inbound server credentials, acquired once.
#pragma once

#include "platform/Sspi.h"

namespace Auth {

class CCredHandle {
  public:
    CCredHandle() = default;
    CCredHandle(const CCredHandle&) = delete;
    CCredHandle& operator=(const CCredHandle&) = delete;
    // Frees the credentials when any are held. Contexts made with them stay
    // usable, so the order against the session cache is the owner's choice.
    ~CCredHandle();

    // Never fails the caller: a failure is kept in m_Status (and m_MaxToken
    // stays 0). Acquiring the credentials and querying the package both have to
    // succeed for m_Status to be 0. Called once per object.
    void Acquire(PCWSTR package);

    CredHandle m_Handle{};
    SECURITY_STATUS m_Status = SEC_E_OK;
    ULONG m_MaxToken = 0;
};

}  // namespace Auth
