/*
 * Checks how NTLM signing and sealing keys are derived from an exported session key, and how
 * messages are sealed and signed with them. The order is fixed: derive a key for the direction,
 * start an RC4 stream from the sealing key, seal the message, then sign it with the same stream.
 * The stream carries state from one step to the next, so the published bytes come out only in that
 * order.
 */
#include <gtest/gtest.h>

#include "platform/sspi/NtlmAcceptor.h"
#include "platform/sspi/NtlmSigning.h"
#include "support/NtlmTestClient.h"

using namespace Platform::Ntlm;
using NtlmTest::FromHex;

namespace {

CBytes Bytes(std::span<const std::uint8_t> bytes) {
    return CBytes(bytes.begin(), bytes.end());
}

// MS-NLMP 4.2.4 (NTLMv2 with extended session security and key exchange): the
// exported session key is the client's random session key 55..55.
const CKey kExportedKey = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                           0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
constexpr std::uint32_t kFlags = kNegotiateExtendedSessionSecurity | kNegotiate128 | kNegotiateKeyExchange |
                                 kNegotiate56 | kNegotiateSign | kNegotiateSeal | kNegotiateUnicode;

}  // namespace

TEST(NtlmVectors, SigningAndSealingKeysOfTheClient) {
    CKey signing{}, sealing{};
    ASSERT_TRUE(SigningKey(kExportedKey, EDirection::ClientToServer, signing));
    ASSERT_TRUE(SealingKey(kExportedKey, kFlags, EDirection::ClientToServer, sealing));
    EXPECT_EQ(Bytes(signing), FromHex("4788dc861b4782f35d43fd98fe1a2d39"));
    EXPECT_EQ(Bytes(sealing), FromHex("59f600973cc4960a25480a7c196e4c58"));
}

TEST(NtlmVectors, SealedPlaintextAndItsSignature) {
    // GSS_WrapEx of "Plaintext": the message takes the sealing stream first,
    // the checksum carries on from it.
    CKey signing{}, sealing{};
    ASSERT_TRUE(SigningKey(kExportedKey, EDirection::ClientToServer, signing));
    ASSERT_TRUE(SealingKey(kExportedKey, kFlags, EDirection::ClientToServer, sealing));
    CBytes plaintext = Platform::SspiText::ToUtf16Le(u"Plaintext");
    CRc4 stream(sealing);
    CBytes sealed;
    ASSERT_TRUE(stream.Apply(plaintext, sealed));
    EXPECT_EQ(sealed, FromHex("54e50165bf1936dc996020c1811b0f06fb5f"));
    CSignature signature{};
    // Signs the plaintext, not the sealed bytes. The RC4 stream has already moved 18 bytes on and
    // encrypts the checksum from there, so signing first would change both results.
    ASSERT_TRUE(Sign(signing, &stream, 0, plaintext, signature));
    EXPECT_EQ(Bytes(signature), FromHex("010000007fb38ec5c55d497600000000"));
}

TEST(NtlmSigning, DirectionsStrengthsAndSequenceNumbersGiveDifferentResults) {
    CKey client{}, server{}, strong{}, medium{}, weak{};
    ASSERT_TRUE(SigningKey(kExportedKey, EDirection::ClientToServer, client));
    ASSERT_TRUE(SigningKey(kExportedKey, EDirection::ServerToClient, server));
    EXPECT_NE(client, server);
    // The flags decide how much of the exported key goes into the sealing key: 128 bits, 56 bits,
    // or 40 when neither flag is set.
    ASSERT_TRUE(SealingKey(kExportedKey, kNegotiate128, EDirection::ServerToClient, strong));
    ASSERT_TRUE(SealingKey(kExportedKey, kNegotiate56, EDirection::ServerToClient, medium));
    ASSERT_TRUE(SealingKey(kExportedKey, 0, EDirection::ServerToClient, weak));
    EXPECT_NE(strong, medium);
    EXPECT_NE(medium, weak);

    // Without key exchange the checksum is the bare HMAC, and the sequence
    // number is both signed and carried.
    CBytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    CSignature first{}, second{};
    // A null stream leaves the checksum unencrypted, which makes it directly comparable with an
    // HMAC computed here.
    ASSERT_TRUE(Sign(client, nullptr, 0, message, first));
    ASSERT_TRUE(Sign(client, nullptr, 7, message, second));
    CKey mac{};
    // The input is the sequence number 0 as four little-endian bytes, followed by the seven bytes
    // of the message.
    ASSERT_TRUE(HmacMd5(client, FromHex("000000006d657373616765"), mac));
    // A signature is 16 bytes: a 4-byte version, the 8-byte checksum, then the 4-byte sequence
    // number. The checksum is the first half of the HMAC.
    EXPECT_EQ(CBytes(first.begin() + 4, first.begin() + 12), CBytes(mac.begin(), mac.begin() + 8));
    EXPECT_NE(CBytes(first.begin() + 4, first.begin() + 12), CBytes(second.begin() + 4, second.begin() + 12));
    // Sequence number 7 is stored low byte first.
    EXPECT_EQ(CBytes(second.begin() + 12, second.end()), FromHex("07000000"));
}
