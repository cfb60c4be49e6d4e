// NTLM messages (MS-NLMP) told in words: type, flags by name, names as text,
// the server's target info, and what an AUTHENTICATE carries. Responses, keys
// and the MIC are only said to be there, never shown.
#pragma once

#include <span>

#include "platform/sspi/ExplainText.h"

namespace Platform::Ntlm {

// Any bytes; a message that cannot be read says where it stops making sense.
void ExplainMessage(std::span<const std::uint8_t> message, Explain::CLines& lines);

}  // namespace Platform::Ntlm
