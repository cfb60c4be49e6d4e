// Explain mode for the NTLM and Negotiate pages: the token just read or
// written, and the outcome of the step, as the security package tells them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/WinTypes.h"

namespace Auth {

// A token's explanation may be many times the token (a line for each of
// thousands of mechanisms or AV pairs): at most kExplainedTokenLines lines and
// kExplainedTokenBytes bytes of it are shown, then a count of the lines left.
constexpr std::size_t kExplainedTokenLines = 80;
constexpr std::size_t kExplainedTokenBytes = 8192;
std::string BoundExplanation(std::string text);

void ExplainSspiToken(const void* token, ULONG length);
// The outcome of the calling thread's last AcceptSecurityContext.
void ExplainSspiOutcome();
// Why a request got the bare 401, and why a client might not answer it.
void ExplainSspiNoToken(const char* scheme, const std::string& authorization);
// For a step the package refused: what to try about the reason its outcome
// gave, and that the answer is 500.
void ExplainSspiRefusal();
// A first token that goes on, refused with 400 for its size.
void ExplainSspiFirstLegTooLarge(std::size_t length, std::size_t bound);
// What the calling thread's last AcceptSecurityContext found of the channel
// binding: "matched", "none sent, admitted", "mismatch, refused", or for a
// refusal this server chose, "none sent, refused (a binding is required)" and
// "made for a TLS connection, sent without TLS, refused"; empty when its
// outcome does not tell (a first leg, a login admitted without TLS).
const char* ChannelBindingNote();

}  // namespace Auth
