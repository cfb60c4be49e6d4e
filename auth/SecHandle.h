// The owner of one security context, shared by a page and the session entries
// of its handshake; the context is deleted with the last share.
#pragma once

#include "platform/Sspi.h"

namespace Auth {

class CSecHandle {
  public:
    CSecHandle() = default;
    CSecHandle(const CSecHandle&) = delete;
    CSecHandle& operator=(const CSecHandle&) = delete;
    // Deletes the context when either word is set; an empty handle calls nothing.
    ~CSecHandle();

    CtxtHandle m_Handle{};
};

// After a completed handshake: prints the account the server runs under, then,
// impersonating the client on this thread, the client's name, and reverts.
// Failures are printed only.
void ReportImpersonation(CSecHandle& context);

// Prints "<label>: Length:<n>,\n" and a hexadecimal dump of the bytes (offsets,
// hex, printable characters), or "<NULL>\n" for no bytes. False, printing
// nothing, when the dump cannot be made.
bool DumpBuffer(PCWSTR label, const void* data, ULONG length);

}  // namespace Auth
