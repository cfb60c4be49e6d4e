// What a completed NTLM or Negotiate handshake shows on the console: who the
// server runs as, and who the client is once the server takes on its identity.
#pragma once

#include "auth/SecHandle.h"

namespace Auth {

// After a completed handshake: prints the account the server runs under, then,
// impersonating the client on this thread, the client's name, and reverts.
// Failures are printed only.
void ReportImpersonation(CSecHandle& context);

}  // namespace Auth
