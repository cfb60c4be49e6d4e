/*
 * Derives NTLM's signing and sealing keys for each direction from the exported session key and
 * builds message signatures with them. SigningKey and SealingKey hash the key together with the
 * direction's constant; Sign takes a signing key and, optionally, a running RC4 stream that
 * encrypts the checksum. A failure in the crypto layer comes back as false.
 */
#include "platform/sspi/NtlmSigning.h"

#include <cstring>

#include "platform/sspi/NtlmAcceptor.h"

namespace Platform::Ntlm {
namespace {

// The terminating NUL is part of each constant.
constexpr char kClientSigning[] = "session key to client-to-server signing key magic constant";
constexpr char kServerSigning[] = "session key to server-to-client signing key magic constant";
constexpr char kClientSealing[] = "session key to client-to-server sealing key magic constant";
constexpr char kServerSealing[] = "session key to server-to-client sealing key magic constant";

template <std::size_t N>
std::span<const std::uint8_t> Bytes(const char (&text)[N]) {
    // N counts the NUL, which belongs in the hash; measuring with strlen would change every
    // derived key.
    return {reinterpret_cast<const std::uint8_t*>(text), N};
}

}  // namespace

bool SigningKey(const CKey& exportedKey, EDirection direction, CKey& out) {
    return Md5({exportedKey, direction == EDirection::ClientToServer ? Bytes(kClientSigning) : Bytes(kServerSigning)},
               out);
}

bool SealingKey(const CKey& exportedKey, std::uint32_t flags, EDirection direction, CKey& out) {
    // The 128-bit flag wins: flags 0xA0000000 use 16 key bytes, 0x80000000 alone 7, neither flag
    // 5.
    std::size_t strength = (flags & kNegotiate128) != 0 ? 16 : (flags & kNegotiate56) != 0 ? 7 : 5;
    return Md5({std::span<const std::uint8_t>(exportedKey).first(strength),
                direction == EDirection::ClientToServer ? Bytes(kClientSealing) : Bytes(kServerSealing)},
               out);
}

bool Sign(const CKey& signingKey, CRc4* sealing, std::uint32_t sequence, std::span<const std::uint8_t> message,
          CSignature& out) {
    // Little-endian whatever the host: 0x01020304 becomes 04 03 02 01. The MAC covers these bytes
    // ahead of the message.
    const std::uint8_t number[4] = {static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8),
                                    static_cast<std::uint8_t>(sequence >> 16),
                                    static_cast<std::uint8_t>(sequence >> 24)};
    CKey mac{};
    if (!HmacMd5(signingKey, {std::span<const std::uint8_t>(number), message}, mac)) return false;
    CBytes checksum(mac.begin(), mac.begin() + 8);
    Wipe(mac.data(), mac.size());
    if (sealing != nullptr) {
        // Apply overwrites its output before reading its input, so they need separate buffers.
        // Each call uses up eight key stream bytes, so both peers must handle signatures in the
        // same order.
        CBytes plain = std::move(checksum);
        bool sealed = sealing->Apply(plain, checksum);
        Wipe(plain.data(), plain.size());
        if (!sealed) return false;
    }
    const std::uint8_t version[4] = {1, 0, 0, 0};
    // Bytes 0 to 3 hold the version, 4 to 11 the checksum, 12 to 15 the sequence number. Earlier
    // failures leave out untouched.
    std::memcpy(out.data(), version, 4);
    std::memcpy(out.data() + 4, checksum.data(), 8);
    std::memcpy(out.data() + 12, number, 4);
    return true;
}

}  // namespace Platform::Ntlm
