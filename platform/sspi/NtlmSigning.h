// The integrity service of an established NTLM session (MS-NLMP 3.4.4.2,
// 3.4.5.2, 3.4.5.3) in its extended session security form, the only one
// NTLMv2 clients use: the signing and sealing keys of each direction, and the
// signature of a message.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/sspi/NtlmCrypto.h"

namespace Platform::Ntlm {

enum class EDirection { ClientToServer, ServerToClient };

constexpr std::size_t kSignatureSize = 16;
using CSignature = std::array<std::uint8_t, kSignatureSize>;

// From the exported session key. The sealing key's strength follows the
// negotiated flags: 128 bits, else 56, else 40 before it is hashed.
bool SigningKey(const CKey& exportedKey, EDirection direction, CKey& out);
bool SealingKey(const CKey& exportedKey, std::uint32_t flags, EDirection direction, CKey& out);

// An NTLMSSP_MESSAGE_SIGNATURE: version 1, the first eight bytes of HMAC-MD5
// over the sequence number and the message, and the sequence number. With key
// exchange negotiated the checksum is encrypted with the direction's sealing
// stream, which carries on from the stream's earlier use; without it, pass null.
bool Sign(const CKey& signingKey, CRc4* sealing, std::uint32_t sequence, std::span<const std::uint8_t> message,
          CSignature& out);

}  // namespace Platform::Ntlm
