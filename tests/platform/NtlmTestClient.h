// A minimal NTLMv2 client for the tests: builds the NEGOTIATE and AUTHENTICATE
// messages real clients send (with or without MIC and key exchange), so that
// the acceptor can be driven through whole handshakes and through damaged ones.
#pragma once

#include <array>
#include <cstring>
#include <string>

#include "platform/sspi/NtlmAcceptor.h"
#include "platform/sspi/NtlmCrypto.h"
#include "platform/sspi/NtlmUsers.h"
#include "platform/sspi/SspiText.h"

namespace NtlmTest {

using Platform::Ntlm::CBytes;
using Platform::Ntlm::CKey;

// Takes two digits at a time, so a last odd digit is dropped: "4e5" gives the single byte 0x4e.
// std::stoi throws when a pair does not start with a hex digit.
inline CBytes FromHex(std::string_view hex) {
    CBytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Like Put32, stores the low byte first and overwrites in place. The buffer must already be long
// enough, because operator[] neither checks nor grows it.
inline void Put16(CBytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(CBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t Get16(const CBytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
inline std::uint32_t Get32(const CBytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The flags curl 7.88 and Chromium put in their 32-byte NEGOTIATE.
constexpr std::uint32_t kClientFlags = 0xE2088297;

// Both methods are const and draw on fixed keys, so equal settings and equal inputs give equal
// bytes. Call Negotiate first, then pass its exact bytes and the server's answer to Authenticate,
// since the MIC covers both.
struct CClient {
    std::u16string m_User = u"User";
    std::u16string m_Domain = u"Domain";
    std::u16string m_Password = u"Password";
    std::uint32_t m_Flags = kClientFlags;
    bool m_Mic = true;
    bool m_KeyExchange = true;
    bool m_NtlmV1 = false;
    CKey m_RandomSessionKey{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                            0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    std::array<std::uint8_t, 8> m_ClientChallenge{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

    // 32 bytes (no Version, as curl and Chromium send), 40 (with Version) or 16.
    CBytes Negotiate(std::size_t size = 32) const {
        CBytes m(size, 0);
        std::memcpy(m.data(), "NTLMSSP\0", 8);
        Put32(m, 8, 1);
        // The Version flag goes only with a message long enough to hold the eight Version bytes at
        // 32.
        Put32(m, 12, m_Flags | (size >= 40 ? Platform::Ntlm::kNegotiateVersion : 0));
        // The domain and workstation fields keep length 0, and their offsets point at the end of
        // the message. The 16-byte form stops after the flags and has no room for them.
        if (size >= 32) {
            Put32(m, 20, static_cast<std::uint32_t>(size));
            Put32(m, 28, static_cast<std::uint32_t>(size));
        }
        if (size >= 40) {
            m[32] = 6;
            m[33] = 1;
            m[39] = 15;
        }
        return m;
    }

    // The challenge must reach at least to byte 48, and its target info must lie inside it; both
    // are read here without a check.
    CBytes Authenticate(const CBytes& negotiate, const CBytes& challenge) const {
        using namespace Platform::Ntlm;
        std::array<std::uint8_t, 8> serverChallenge{};
        std::memcpy(serverChallenge.data(), challenge.data() + 24, 8);
        std::size_t infoLength = Get16(challenge, 40);
        std::size_t infoOffset = Get32(challenge, 44);
        CBytes info(challenge.begin() + static_cast<long>(infoOffset),
                    challenge.begin() + static_cast<long>(infoOffset + infoLength));
        // The server's timestamp, copied as clients do, and MsvAvFlags before EOL.
        std::uint64_t stamp = 0;
        CBytes pairs;
        // Each pair is a 2-byte id, a 2-byte length and the value, so an 8-byte timestamp moves
        // the position by 12.
        for (std::size_t at = 0; at + 4 <= info.size();) {
            std::uint16_t id = Get16(info, at);
            std::uint16_t length = Get16(info, at + 2);
            if (id == kAvEol) break;
            if (id == kAvTimestamp) std::memcpy(&stamp, info.data() + at + 4, 8);
            pairs.insert(pairs.end(), info.begin() + static_cast<long>(at),
                         info.begin() + static_cast<long>(at + 4 + length));
            at += 4u + length;
        }
        if (m_Mic) {
            // One more pair: id 6, length 4, value 2, the bit that announces a MIC. It has to be
            // in the list before the proof is computed, because the proof covers the list.
            CBytes flags = {6, 0, 4, 0, 2, 0, 0, 0};
            pairs.insert(pairs.end(), flags.begin(), flags.end());
        }
        // The loop stopped before copying the end marker, so the list needs its own.
        pairs.insert(pairs.end(), {0, 0, 0, 0});

        // The blob has 28 bytes before the pairs: versions and zeros (8), time (8), client
        // challenge (8) and zeros (4). Without a server timestamp the time is 0.
        CBytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
        blob.insert(blob.end(), m_ClientChallenge.begin(), m_ClientChallenge.end());
        blob.insert(blob.end(), {0, 0, 0, 0});
        blob.insert(blob.end(), pairs.begin(), pairs.end());
        blob.insert(blob.end(), {0, 0, 0, 0});

        CKey ntHash{}, responseKey{}, proof{}, sessionBaseKey{};
        NtHash(m_Password, ntHash);
        // Only the user name is upper-cased; the domain keeps its case. The defaults give
        // "USERDomain".
        CBytes identity = Platform::SspiText::ToUtf16Le(Platform::SspiText::ToUpper(m_User) + m_Domain);
        HmacMd5(ntHash, identity, responseKey);
        // The proof is keyed over the server challenge followed by the blob, and the blob is sent
        // right behind it so that the server can repeat the calculation.
        HmacMd5(responseKey, {std::span<const std::uint8_t>(serverChallenge), blob}, proof);
        HmacMd5(responseKey, proof, sessionBaseKey);
        CBytes nt(proof.begin(), proof.end());
        nt.insert(nt.end(), blob.begin(), blob.end());
        // 24 bytes is the length of an NTLMv1 response. The content is still the proof and the
        // first 8 blob bytes, so only the length has the older form.
        if (m_NtlmV1) nt.resize(24);
        CBytes lm(24, 0);

        CBytes exported(sessionBaseKey.begin(), sessionBaseKey.end());
        CBytes encrypted;
        std::uint32_t flags = Get32(challenge, 20);
        if (!m_KeyExchange) flags &= ~kNegotiateKeyExchange;
        // With key exchange, the random key becomes the exported key and travels encrypted under
        // the session base key. Otherwise the session base key itself is exported and the field
        // stays empty. The flag must also be set in the challenge.
        if ((flags & kNegotiateKeyExchange) != 0) {
            exported.assign(m_RandomSessionKey.begin(), m_RandomSessionKey.end());
            Rc4(sessionBaseKey, m_RandomSessionKey, encrypted);
        }

        CBytes domain = Platform::SspiText::ToUtf16Le(m_Domain);
        CBytes user = Platform::SspiText::ToUtf16Le(m_User);
        CBytes workstation = Platform::SspiText::ToUtf16Le(u"WORKSTATION");
        CBytes m(88, 0);
        std::memcpy(m.data(), "NTLMSSP\0", 8);
        Put32(m, 8, 3);
        // The offset is taken before the insert, while the size of the message is still the place
        // where the payload will start. With the defaults the domain lands at 88, the user at 100
        // and the workstation at 108.
        auto append = [&m](std::size_t at, const CBytes& payload) {
            Put16(m, at, static_cast<std::uint16_t>(payload.size()));
            Put16(m, at + 2, static_cast<std::uint16_t>(payload.size()));
            Put32(m, at + 4, static_cast<std::uint32_t>(m.size()));
            m.insert(m.end(), payload.begin(), payload.end());
        };
        append(28, domain);
        append(36, user);
        append(44, workstation);
        append(12, lm);
        append(20, nt);
        append(52, encrypted);
        Put32(m, 60, flags);
        m[64] = 6;
        m[65] = 1;
        m[71] = 15;
        if (m_Mic) {
            // Must stay the last step: the MIC is computed over the finished message with its own
            // field still zero, and a later change to any byte would make it wrong.
            CKey mic{};
            HmacMd5(exported, {std::span<const std::uint8_t>(negotiate), std::span<const std::uint8_t>(challenge),
                               std::span<const std::uint8_t>(m)},
                    mic);
            std::memcpy(m.data() + kMicOffset, mic.data(), mic.size());
        }
        return m;
    }
};

}  // namespace NtlmTest
