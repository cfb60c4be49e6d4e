// Explain mode for the NTLM and Negotiate pages: the token just read or
// written, and the outcome of the step, as the security package tells them.
#pragma once

#include "platform/WinTypes.h"

namespace Auth {

void ExplainSspiToken(const void* token, ULONG length);
// The outcome of the calling thread's last AcceptSecurityContext.
void ExplainSspiOutcome();
// What the calling thread's last AcceptSecurityContext found of the channel
// binding: "matched", "none sent, admitted" or "mismatch, refused"; empty when
// its outcome does not tell (Kerberos, a first leg, plain http).
const char* ChannelBindingNote();

}  // namespace Auth
