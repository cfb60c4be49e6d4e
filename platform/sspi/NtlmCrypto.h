// The primitives NTLM is made of, from OpenSSL. MD4 and RC4 live in OpenSSL's
// legacy provider, which the process-wide default library context must not be
// made to load (it would quietly enable them for everybody else), so they come
// from a private library context of their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Platform::Ntlm {

using CBytes = std::vector<std::uint8_t>;
using CKey = std::array<std::uint8_t, 16>;

// False when the legacy provider cannot be loaded (then NTLM is unusable).
bool CryptoAvailable();

// Each returns false on a failure of the library, leaving out unspecified.
bool Md4(std::span<const std::uint8_t> data, CKey& out);
// MD5 over several pieces, as if concatenated.
bool Md5(std::initializer_list<std::span<const std::uint8_t>> pieces, CKey& out);
bool HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, CKey& out);
// HMAC-MD5 over several pieces, as if concatenated.
bool HmacMd5(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> pieces, CKey& out);
bool Rc4(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, CBytes& out);
bool RandomBytes(std::span<std::uint8_t> out);

// An RC4 key stream that carries on from one call to the next, as the sealing
// "handle" of an NTLM session does.
class CRc4 {
  public:
    // Unusable (Apply fails) when the library cannot set the key up.
    explicit CRc4(std::span<const std::uint8_t> key);
    CRc4(const CRc4&) = delete;
    CRc4& operator=(const CRc4&) = delete;
    ~CRc4();

    bool Apply(std::span<const std::uint8_t> data, CBytes& out);

  private:
    struct CState;
    std::unique_ptr<CState> m_State;
};

// Constant-time comparison of two equally long secrets.
bool SecretsEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites a secret so that it does not linger in freed memory.
void Wipe(void* data, std::size_t size);

}  // namespace Platform::Ntlm
