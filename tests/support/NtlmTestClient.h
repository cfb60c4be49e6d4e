// A minimal NTLMv2 client for the tests: builds the NEGOTIATE and AUTHENTICATE
// messages real clients send (with or without MIC and key exchange), so that
// the acceptor can be driven through whole handshakes and through damaged ones;
// and the SPNEGO tokens that carry them, in DER written by hand here, so that
// the server's parser meets bytes it did not make itself.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "platform/sspi/NtlmAcceptor.h"
#include "platform/sspi/NtlmCrypto.h"
#include "platform/sspi/NtlmSigning.h"
#include "platform/sspi/NtlmUsers.h"
#include "platform/sspi/SspiText.h"

namespace NtlmTest {

using Platform::Ntlm::CBytes;
using Platform::Ntlm::CKey;

inline CBytes FromHex(std::string_view hex) {
    CBytes out;
    // Two digits make a byte; an odd digit at the end is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// This and the three helpers below use little-endian order, as NTLM fields do: 0x1234 is stored as
// 34 12. They check no bounds, so the bytes from `at` on must exist.
inline void Put16(CBytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(CBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t Get16(const CBytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t Get32(const CBytes& b, std::size_t at) {
    // The bytes are widened before shifting, because 0x80 or more shifted by 24 would not fit a
    // signed int.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The flags curl 7.88 and Chromium put in their 32-byte NEGOTIATE.
constexpr std::uint32_t kClientFlags = 0xE2088297;

// A test sets the fields, then calls Negotiate and passes its result with the server's challenge
// to Authenticate. Both messages must be passed exactly as they went over the wire, because the
// MIC covers their bytes. The fixed client challenge and session key make equal inputs give equal
// messages.
struct CClient {
    std::u16string m_User = u"User";
    std::u16string m_Domain = u"Domain";
    std::u16string m_Password = u"Password";
    std::uint32_t m_Flags = kClientFlags;
    bool m_Mic = true;
    bool m_KeyExchange = true;
    // Cuts the NT response to 24 bytes, the length of an NTLMv1 response; the bytes themselves
    // remain the start of the NTLMv2 one.
    bool m_NtlmV1 = false;
    CBytes m_ChannelBindings;  // the MsvAvChannelBindings value; none when empty
    CKey m_RandomSessionKey{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                            0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    std::array<std::uint8_t, 8> m_ClientChallenge{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

    // 32 bytes (no Version, as curl and Chromium send), 40 (with Version) or 16.
    CBytes Negotiate(std::size_t size = 32) const {
        // Sixteen bytes is the least that works: 8 of signature, 4 of message type and 4 of flags.
        CBytes m(size, 0);
        std::memcpy(m.data(), "NTLMSSP\0", 8);
        Put32(m, 8, 1);
        Put32(m, 12, m_Flags | (size >= 40 ? Platform::Ntlm::kNegotiateVersion : 0));
        // Domain and workstation are empty, with lengths of zero, yet their offsets point to the
        // end of the message.
        if (size >= 32) {
            Put32(m, 20, static_cast<std::uint32_t>(size));
            Put32(m, 28, static_cast<std::uint32_t>(size));
        }
        if (size >= 40) {
            // Version 6.1, with the NTLM revision 15 in the last of its eight bytes.
            m[32] = 6;
            m[33] = 1;
            m[39] = 15;
        }
        return m;
    }

    // The exported session key goes to *exported when asked for.
    CBytes Authenticate(const CBytes& negotiate, const CBytes& challenge, CKey* exportedKey = nullptr) const {
        using namespace Platform::Ntlm;
        // The CHALLENGE must be complete: the server's eight random bytes are at 24, the length of
        // the target information at 40 and its offset at 44, and all are used as they stand.
        std::array<std::uint8_t, 8> serverChallenge{};
        std::memcpy(serverChallenge.data(), challenge.data() + 24, 8);
        std::size_t infoLength = Get16(challenge, 40);
        std::size_t infoOffset = Get32(challenge, 44);
        CBytes info(challenge.begin() + static_cast<long>(infoOffset),
                    challenge.begin() + static_cast<long>(infoOffset + infoLength));
        // The server's timestamp, copied as clients do, and MsvAvFlags before EOL.
        std::uint64_t stamp = 0;
        CBytes pairs;
        // A pair is a 2-byte id, a 2-byte length and the value, so a pair with an 8-byte timestamp
        // advances `at` by 12. The end marker is not copied, because the client's own pairs still
        // have to go before it.
        for (std::size_t at = 0; at + 4 <= info.size();) {
            std::uint16_t id = Get16(info, at);
            std::uint16_t length = Get16(info, at + 2);
            if (id == kAvEol) break;
            if (id == kAvTimestamp) std::memcpy(&stamp, info.data() + at + 4, 8);
            pairs.insert(pairs.end(), info.begin() + static_cast<long>(at),
                         info.begin() + static_cast<long>(at + 4 + length));
            at += 4u + length;
        }
        if (!m_ChannelBindings.empty()) {
            // Id 10, then the length with its high byte fixed at zero, so the bindings must stay
            // below 256 bytes.
            pairs.insert(pairs.end(), {10, 0, static_cast<std::uint8_t>(m_ChannelBindings.size()), 0});
            pairs.insert(pairs.end(), m_ChannelBindings.begin(), m_ChannelBindings.end());
        }
        if (m_Mic) {
            // Id 6, length 4, value 2: the announcement that a MIC is present. It becomes part of
            // the blob under the proof, so it cannot be altered without breaking the proof.
            CBytes flags = {6, 0, 4, 0, 2, 0, 0, 0};
            pairs.insert(pairs.end(), flags.begin(), flags.end());
        }
        pairs.insert(pairs.end(), {0, 0, 0, 0});

        // The blob is the part of the NTLMv2 response that the client chooses: two version bytes
        // and six zeros, the timestamp, the client challenge, four zeros, the pairs and four more
        // zeros. The timestamp is zero when the server sent none.
        CBytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
        blob.insert(blob.end(), m_ClientChallenge.begin(), m_ClientChallenge.end());
        blob.insert(blob.end(), {0, 0, 0, 0});
        blob.insert(blob.end(), pairs.begin(), pairs.end());
        blob.insert(blob.end(), {0, 0, 0, 0});

        CKey ntHash{}, responseKey{}, proof{}, sessionBaseKey{};
        NtHash(m_Password, ntHash);
        // Just the user name is upper-cased; the domain keeps its case. The defaults give
        // "USERDomain".
        CBytes identity = Platform::SspiText::ToUtf16Le(Platform::SspiText::ToUpper(m_User) + m_Domain);
        HmacMd5(ntHash, identity, responseKey);
        // The keys form a chain: the password hash keys the identity to give the response key,
        // which signs the server challenge followed by the blob. The same key over that proof
        // gives the session base key.
        HmacMd5(responseKey, {std::span<const std::uint8_t>(serverChallenge), blob}, proof);
        HmacMd5(responseKey, proof, sessionBaseKey);
        CBytes nt(proof.begin(), proof.end());
        nt.insert(nt.end(), blob.begin(), blob.end());
        if (m_NtlmV1) nt.resize(24);
        CBytes lm(24, 0);

        // Without key exchange the session base key is itself the exported key. With it, the
        // client's own random key is exported and travels encrypted under the session base key.
        CBytes exported(sessionBaseKey.begin(), sessionBaseKey.end());
        CBytes encrypted;
        std::uint32_t flags = Get32(challenge, 20);
        // The flags are those of the server's challenge, so m_KeyExchange can take the key
        // exchange away but not add it.
        if (!m_KeyExchange) flags &= ~kNegotiateKeyExchange;
        if ((flags & kNegotiateKeyExchange) != 0) {
            exported.assign(m_RandomSessionKey.begin(), m_RandomSessionKey.end());
            Rc4(sessionBaseKey, m_RandomSessionKey, encrypted);
        }

        CBytes domain = Platform::SspiText::ToUtf16Le(m_Domain);
        CBytes user = Platform::SspiText::ToUtf16Le(m_User);
        CBytes workstation = Platform::SspiText::ToUtf16Le(u"WORKSTATION");
        // The fixed part is 64 bytes of fields and flags, 8 of version and 16 for the MIC. The
        // payloads start behind it at 88.
        CBytes m(88, 0);
        std::memcpy(m.data(), "NTLMSSP\0", 8);
        Put32(m, 8, 3);
        // Writes length, maximum length and offset at `at`, then adds the payload. The offset must
        // be taken before the insertion: with the defaults the domain lies at 88 and takes 12
        // bytes, so the user lies at 100 and the workstation at 108.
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
            // Computed last, while the MIC's own 16 bytes are still zero, over the three messages
            // in the order they were sent. Any later change to m would make it wrong.
            CKey mic{};
            HmacMd5(exported,
                    {std::span<const std::uint8_t>(negotiate), std::span<const std::uint8_t>(challenge),
                     std::span<const std::uint8_t>(m)},
                    mic);
            std::memcpy(m.data() + kMicOffset, mic.data(), mic.size());
        }
        if (exportedKey != nullptr) std::memcpy(exportedKey->data(), exported.data(), exportedKey->size());
        return m;
    }
};

// One DER element: tag, definite length (short or long form), content.
inline CBytes Der(std::uint8_t tag, const CBytes& content) {
    CBytes out{tag};
    std::size_t size = content.size();
    // Sizes below 128 fit one byte. Larger ones get a count byte and then the size with its high
    // byte first: 300 becomes 82 01 2C.
    if (size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        CBytes length;
        for (; size != 0; size >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(size));
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline CBytes Cat(std::initializer_list<CBytes> parts) {
    CBytes out;
    for (const CBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Mechanism OIDs, DER encoded.
inline const CBytes kSpnegoOid = FromHex("06062b0601050502");
inline const CBytes kNtlmOid = FromHex("060a2b06010401823702020a");
inline const CBytes kKerberosOid = FromHex("06092a864886f712010202");
// One byte apart from kKerberosOid, 82 in place of 86: the variant Windows uses for Kerberos.
inline const CBytes kMsKerberosOid = FromHex("06092a864882f712010202");
inline const CBytes kNegoExOid = FromHex("060a2b06010401823702021e");

// A mechListMIC is computed over exactly these bytes, so the same result belongs in both
// SpnegoInit and MechListMic.
inline CBytes MechTypes(std::initializer_list<CBytes> mechs) {
    return Der(0x30, Cat(mechs));
}

// The initial context token with a NegTokenInit.
inline CBytes SpnegoInit(const CBytes& mechTypes, const std::optional<CBytes>& mechToken,
                         const std::optional<CBytes>& mechListMic = std::nullopt) {
    // Built from the inside out: the tagged fields go into a sequence, then into the a0 choice,
    // and behind the mechanism OID into the outer 60 element. A field without a value is left out
    // altogether, while an empty value still appears, as the octet string 04 00.
    CBytes fields = Der(0xa0, mechTypes);
    if (mechToken) fields = Cat({fields, Der(0xa2, Der(0x04, *mechToken))});
    if (mechListMic) fields = Cat({fields, Der(0xa3, Der(0x04, *mechListMic))});
    return Der(0x60, Cat({kSpnegoOid, Der(0xa0, Der(0x30, fields))}));
}

// A NegTokenResp as initiators send it: accept-incomplete, no supportedMech.
inline CBytes SpnegoResp(const std::optional<CBytes>& responseToken, const std::optional<CBytes>& mechListMic) {
    // An enumerated value of one byte, 1, which is accept-incomplete.
    CBytes fields = Der(0xa0, FromHex("0a0101"));
    if (responseToken) fields = Cat({fields, Der(0xa2, Der(0x04, *responseToken))});
    if (mechListMic) fields = Cat({fields, Der(0xa3, Der(0x04, *mechListMic))});
    return Der(0xa1, Der(0x30, fields));
}

// Reads one element at `at` (definite lengths only); false when it runs out.
inline bool ReadDer(const CBytes& in, std::size_t& at, std::uint8_t& tag, CBytes& content) {
    // `at` must not lie beyond the end, or the unsigned subtraction would wrap. On success it is
    // left just behind the element, ready for the next call; after a failure it may have moved
    // already.
    if (in.size() - at < 2) return false;
    tag = in[at];
    std::size_t size = in[at + 1];
    at += 2;
    if ((size & 0x80) != 0) {
        std::size_t count = size & 0x7F;
        // A count of zero is the indefinite form and is refused, as are lengths of more than four
        // bytes. For 82 01 2C the count is 2 and the size becomes 300.
        if (count == 0 || count > 4 || in.size() - at < count) return false;
        size = 0;
        for (std::size_t i = 0; i < count; ++i) size = (size << 8) | in[at + i];
        at += count;
    }
    // Compares with what is left instead of adding to `at`, so a huge claimed size cannot overflow
    // the sum.
    if (in.size() - at < size) return false;
    content.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + size));
    at += size;
    return true;
}

// The fields of a NegTokenResp the server sent: context tag number -> the
// element inside it (with its own tag). Empty when it is no NegTokenResp.
inline std::map<int, CBytes> RespFields(const CBytes& token) {
    std::map<int, CBytes> fields;
    std::size_t at = 0;
    std::uint8_t tag = 0;
    CBytes choice, sequence;
    // The element must fill the token completely: bytes left over behind it make the result empty.
    // The sequence inside is held to the same rule.
    if (!ReadDer(token, at, tag, choice) || tag != 0xa1 || at != token.size()) return {};
    at = 0;
    if (!ReadDer(choice, at, tag, sequence) || tag != 0x30 || at != choice.size()) return {};
    for (at = 0; at < sequence.size();) {
        CBytes field;
        // The upper three bits must say context-specific and constructed; the lower five are the
        // field number, so a2 is stored under 2. A repeated number replaces the earlier field.
        if (!ReadDer(sequence, at, tag, field) || (tag & 0xE0) != 0xA0) return {};
        fields[tag & 0x1F] = field;
    }
    return fields;
}

// The content of an OCTET STRING element.
inline CBytes Octets(const CBytes& element) {
    // Another tag or a truncated element gives the same empty result as an empty octet string.
    std::size_t at = 0;
    std::uint8_t tag = 0;
    CBytes content;
    return ReadDer(element, at, tag, content) && tag == 0x04 ? content : CBytes{};
}

// A mechListMIC as the side sending in `direction` makes it.
inline CBytes MechListMic(const CKey& exportedKey, std::uint32_t flags, Platform::Ntlm::EDirection direction,
                          const CBytes& mechTypes) {
    using namespace Platform::Ntlm;
    CKey signing{}, sealing{};
    SigningKey(exportedKey, direction, signing);
    SealingKey(exportedKey, flags, direction, sealing);
    // A new cipher stream and sequence number 0 make this the first signature in its direction.
    // The stream is handed to Sign just when the flags include key exchange.
    CRc4 stream(sealing);
    CSignature signature{};
    Sign(signing, (flags & kNegotiateKeyExchange) != 0 ? &stream : nullptr, 0, mechTypes, signature);
    return CBytes(signature.begin(), signature.end());
}

}  // namespace NtlmTest
