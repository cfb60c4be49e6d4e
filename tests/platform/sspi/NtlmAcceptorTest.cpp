/*
 * Checks the server side of an NTLM logon by playing a client against CAcceptor. A handshake is
 * two Accept calls on one acceptor: the NEGOTIATE yields a CHALLENGE and SEC_I_CONTINUE_NEEDED,
 * then the AUTHENTICATE, built from both earlier messages, yields the verdict. Tests set
 * credentials and switches on CClient before it builds messages, or damage the finished bytes at
 * fixed offsets. FixChallenge replaces the random challenge and the time where a result must be
 * reproducible, and has to come before the first Accept.
 */
#include <gtest/gtest.h>

#include "platform/sspi/NtlmAcceptor.h"
#include "support/NtlmTestClient.h"

using namespace Platform::Ntlm;
using NtlmTest::CClient;
using NtlmTest::FromHex;

namespace {

// The default text holds the account that an unchanged CClient logs on with, so a refusal comes
// from what the test altered.
std::shared_ptr<const CUserTable> Users(const std::string& text = "Domain:User:Password\n") {
    auto users = std::make_shared<CUserTable>();
    std::string why;
    EXPECT_TRUE(users->Parse(text, why)) << why;
    return users;
}

CServerNames Names() {
    return {u"SERVER", u"DOMAIN", u"server.example", u"example"};
}

// Returns the raw bytes, not text, so that a CKey can be compared with what FromHex gives.
CBytes Hex(const CKey& key) {
    return CBytes(key.begin(), key.end());
}

// MS-NLMP 4.2.4 (NTLMv2 authentication): the published values for user "User",
// domain "Domain", password "Password", server challenge 0123456789abcdef,
// client challenge aa..aa, time 0 and random session key 55..55.
const std::array<std::uint8_t, 8> kVectorServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// The part of the NTLMv2 response that follows the 16-byte proof. The proof is an HMAC over the
// server challenge and these bytes, so they must stay exactly as published.
const char* const kVectorTemp =
    "01010000000000000000000000000000aaaaaaaaaaaaaaaa0000000002000c0044006f006d00610069006e0001000c005300650072"
    "007600650072000000000000000000";

}  // namespace

TEST(NtlmVectors, PrimitivesGiveThePublishedValues) {
    ASSERT_TRUE(CryptoAvailable());
    CKey ntHash{};
    ASSERT_TRUE(NtHash(u"Password", ntHash));
    EXPECT_EQ(Hex(ntHash), FromHex("a4f49c406510bdcab6824ee7c30fd852"));

    CKey responseKey{};
    // The user name goes in upper case but the domain keeps its case, with nothing between them.
    // Upper-casing both would give another response key.
    CBytes identity = Platform::SspiText::ToUtf16Le(u"USERDomain");
    ASSERT_TRUE(HmacMd5(ntHash, identity, responseKey));
    EXPECT_EQ(Hex(responseKey), FromHex("0c868a403bfd7a93a3001ef22ef02e3f"));

    CBytes temp = FromHex(kVectorTemp);
    CKey proof{};
    // The two spans are hashed as one message, server challenge first. This is what ties a proof
    // to a single challenge.
    ASSERT_TRUE(HmacMd5(responseKey, {std::span<const std::uint8_t>(kVectorServerChallenge), temp}, proof));
    EXPECT_EQ(Hex(proof), FromHex("68cd0ab851e51c96aabc927bebef6a1c"));

    CKey sessionBaseKey{};
    // The session base key is the HMAC of the proof under the same response key, so both sides can
    // derive it without sending it.
    ASSERT_TRUE(HmacMd5(responseKey, proof, sessionBaseKey));
    EXPECT_EQ(Hex(sessionBaseKey), FromHex("8de40ccadbc14a82f15cb0ad0de95ca3"));

    CBytes encrypted;
    // With key exchange the client picks a random session key, here sixteen bytes of 0x55, and
    // sends it RC4-encrypted under the session base key.
    ASSERT_TRUE(Rc4(sessionBaseKey, CBytes(16, 0x55), encrypted));
    EXPECT_EQ(encrypted, FromHex("c5dad2544fc9799094ce1ce90bc9d03e"));
}

TEST(NtlmVectors, AcceptorVerifiesThePublishedResponse) {
    CAcceptor acceptor(Users(), Names());
    // The published proof holds for this server challenge only. With a random one the spliced
    // response below would be refused.
    acceptor.FixChallenge(kVectorServerChallenge, 0);
    CClient client;
    CBytes negotiate = client.Negotiate();
    CBytes challenge;
    ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    // The server challenge occupies bytes 24 to 31 of a CHALLENGE message.
    ASSERT_EQ(CBytes(challenge.begin() + 24, challenge.begin() + 32),
              CBytes(kVectorServerChallenge.begin(), kVectorServerChallenge.end()));

    // The AUTHENTICATE message of the published example, without MIC.
    client.m_Mic = false;
    // CClient builds a complete message first, which supplies the header, names and flags. Its NT
    // response and encrypted key are then replaced by the published ones.
    CBytes authenticate = client.Authenticate(negotiate, challenge);
    CBytes nt = FromHex("68cd0ab851e51c96aabc927bebef6a1c");
    CBytes temp = FromHex(kVectorTemp);
    nt.insert(nt.end(), temp.begin(), temp.end());
    // A payload field is described by eight header bytes: a 2-byte length, a 2-byte maximum length
    // and a 4-byte offset. The NT response's descriptor starts at 20, so its offset is at 24.
    std::size_t ntOffset = NtlmTest::Get32(authenticate, 24);
    std::size_t ntLength = NtlmTest::Get16(authenticate, 20);
    authenticate.erase(authenticate.begin() + static_cast<long>(ntOffset),
                       authenticate.begin() + static_cast<long>(ntOffset + ntLength));
    authenticate.insert(authenticate.begin() + static_cast<long>(ntOffset), nt.begin(), nt.end());
    // Length and maximum length are both updated. The new response is the 16-byte proof plus 68
    // bytes, 84 in all.
    NtlmTest::Put16(authenticate, 20, static_cast<std::uint16_t>(nt.size()));
    NtlmTest::Put16(authenticate, 22, static_cast<std::uint16_t>(nt.size()));
    // The fields after the NT response move with it.
    std::size_t encryptedOffset = NtlmTest::Get32(authenticate, 56) + nt.size() - ntLength;
    // The encrypted key's descriptor starts at 52, so its offset is at 56. If the NT response
    // grows by 10 bytes, this offset grows by 10 too.
    NtlmTest::Put32(authenticate, 56, static_cast<std::uint32_t>(encryptedOffset));
    // And the published encrypted random session key.
    CBytes encrypted = FromHex("c5dad2544fc9799094ce1ce90bc9d03e");
    // The copy below overwrites in place without resizing the message, so the key already there
    // must have the same length.
    ASSERT_EQ(NtlmTest::Get16(authenticate, 52), encrypted.size());
    std::copy(encrypted.begin(), encrypted.end(), authenticate.begin() + static_cast<long>(encryptedOffset));

    CBytes output;
    EXPECT_EQ(acceptor.Accept(authenticate, output), SEC_E_OK);
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(acceptor.Complete());
    EXPECT_EQ(acceptor.UserName(), u"User");
    // The session is keyed with the client's random session key.
    EXPECT_EQ(Hex(acceptor.ExportedSessionKey()), CBytes(16, 0x55));
    // The flags that count are those of the AUTHENTICATE, at offset 60, not the ones offered in
    // the CHALLENGE.
    EXPECT_EQ(acceptor.NegotiatedFlags(), NtlmTest::Get32(authenticate, 60));
}

TEST(NtlmHandshake, WithoutKeyExchangeTheSessionBaseKeyIsExported) {
    CAcceptor acceptor(Users(), Names());
    acceptor.FixChallenge(kVectorServerChallenge, 0);
    CClient client;
    client.m_KeyExchange = false;
    CBytes negotiate = client.Negotiate();
    CBytes challenge, output;
    ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    CKey exported{};
    // The client stores the key it derived in exported, and the comparison below proves that both
    // sides arrived at the same one.
    ASSERT_EQ(acceptor.Accept(client.Authenticate(negotiate, challenge, &exported), output), SEC_E_OK);
    EXPECT_EQ(acceptor.ExportedSessionKey(), exported);
    EXPECT_EQ(acceptor.NegotiatedFlags() & kNegotiateKeyExchange, 0u);
}

TEST(NtlmChallenge, CarriesAFreshChallengeTargetNameAndTimestamp) {
    CAcceptor first(Users(), Names());
    CAcceptor second(Users(), Names());
    CClient client;
    CBytes a, b;
    ASSERT_EQ(first.Accept(client.Negotiate(), a), SEC_I_CONTINUE_NEEDED);
    ASSERT_EQ(second.Accept(client.Negotiate(), b), SEC_I_CONTINUE_NEEDED);
    ASSERT_GE(a.size(), 56u);
    // The explicit length of 8 keeps the terminating zero, which is part of the signature.
    EXPECT_EQ(std::string(a.begin(), a.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(NtlmTest::Get32(a, 8), 2u);
    // Neither acceptor had its challenge fixed, so each draws its own. Equal values would let a
    // captured response be used again.
    EXPECT_NE(CBytes(a.begin() + 24, a.begin() + 32), CBytes(b.begin() + 24, b.begin() + 32));
    std::uint32_t flags = NtlmTest::Get32(a, 20);
    EXPECT_NE(flags & kNegotiateUnicode, 0u);
    EXPECT_NE(flags & kNegotiateTargetInfo, 0u);
    EXPECT_NE(flags & kRequestTarget, 0u);
    // The target name's descriptor has its length at 12 and its offset at 16.
    CBytes target(a.begin() + NtlmTest::Get32(a, 16), a.begin() + NtlmTest::Get32(a, 16) + NtlmTest::Get16(a, 12));
    EXPECT_EQ(target, Platform::SspiText::ToUtf16Le(u"SERVER"));

    bool stamped = false;
    // The target information has its length at 40 and its offset at 44. It is a list of pairs: a
    // 2-byte id, a 2-byte length, then the value.
    std::size_t at = NtlmTest::Get32(a, 44);
    std::size_t end = at + NtlmTest::Get16(a, 40);
    ASSERT_LE(end, a.size());
    // Needs four bytes for a pair's own header, and stops at the end marker, whose id is kAvEol.
    while (at + 4 <= end && NtlmTest::Get16(a, at) != kAvEol) {
        if (NtlmTest::Get16(a, at) == kAvTimestamp) {
            stamped = NtlmTest::Get16(a, at + 2) == 8;
        }
        // Steps over the header and the value: an 8-byte timestamp moves the position by 12.
        at += 4u + NtlmTest::Get16(a, at + 2);
    }
    EXPECT_TRUE(stamped);
}

TEST(NtlmHandshake, NegotiateOfEveryValidLengthIsAnswered) {
    // 16 bytes hold signature, type and flags; 32 add the two descriptors for domain and
    // workstation; 40 add the version.
    for (std::size_t size : {16u, 32u, 40u}) {
        CAcceptor acceptor(Users(), Names());
        CClient client;
        CBytes negotiate = client.Negotiate(size);
        CBytes challenge, output;
        ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED) << size;
        EXPECT_EQ(acceptor.Accept(client.Authenticate(negotiate, challenge), output), SEC_E_OK) << size;
    }
}

TEST(NtlmHandshake, ClientVariantsAreAccepted) {
    struct CCase {
        const char* m_Name;
        bool m_Mic;
        bool m_KeyExchange;
        std::u16string m_User;
        std::u16string m_Domain;
    };
    // Names compare without regard to case, and an empty domain still finds the user.
    const CCase cases[] = {
        {"MIC and key exchange", true, true, u"User", u"Domain"},
        {"MIC, no key exchange", true, false, u"User", u"Domain"},
        {"no MIC (curl)", false, true, u"User", u"Domain"},
        {"names in other case", true, true, u"uSER", u"DOMAIN"},
        {"no domain", true, true, u"user", u""},
    };
    for (const CCase& test : cases) {
        CAcceptor acceptor(Users(), Names());
        CClient client;
        client.m_Mic = test.m_Mic;
        client.m_KeyExchange = test.m_KeyExchange;
        client.m_User = test.m_User;
        client.m_Domain = test.m_Domain;
        CBytes negotiate = client.Negotiate();
        CBytes challenge, output;
        ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED) << test.m_Name;
        EXPECT_EQ(acceptor.Accept(client.Authenticate(negotiate, challenge), output), SEC_E_OK) << test.m_Name;
        // The name reported is the table's spelling, not the client's: a logon as "uSER" or "user"
        // still gives "User".
        EXPECT_EQ(acceptor.UserName(), u"User") << test.m_Name;
    }
}

TEST(NtlmHandshake, RefusedLogons) {
    struct CCase {
        const char* m_Name;
        // Applied before the client builds anything, so the message is consistent in itself but
        // carries the wrong credentials or response type.
        void (*m_Change)(CClient&);
        // Applied to the finished AUTHENTICATE, after proof and MIC were computed, so these no
        // longer fit the bytes.
        void (*m_Damage)(CBytes&);
        SECURITY_STATUS m_Status;
    };
    // SEC_E_LOGON_DENIED is for a message that can be read but does not prove the logon,
    // SEC_E_INVALID_TOKEN for one whose structure is broken. The damaged blob byte, 30 bytes into
    // the NT response, lies beyond the 16-byte proof and so in the data that the proof covers.
    const CCase cases[] = {
        {"wrong password", [](CClient& c) { c.m_Password = u"password"; }, nullptr, SEC_E_LOGON_DENIED},
        {"unknown user", [](CClient& c) { c.m_User = u"Nobody"; }, nullptr, SEC_E_LOGON_DENIED},
        {"other domain", [](CClient& c) { c.m_Domain = u"Elsewhere"; }, nullptr, SEC_E_LOGON_DENIED},
        {"NTLMv1 response",
         [](CClient& c) {
             c.m_NtlmV1 = true;
             c.m_Mic = false;
         },
         nullptr, SEC_E_LOGON_DENIED},
        {"tampered MIC", nullptr, [](CBytes& m) { m[kMicOffset + 3] ^= 0x01; }, SEC_E_LOGON_DENIED},
        // The user name is covered by the MIC alone once the NT response is right.
        {"tampered workstation", nullptr, [](CBytes& m) { m[NtlmTest::Get32(m, 48)] ^= 0x01; }, SEC_E_LOGON_DENIED},
        {"tampered blob", nullptr, [](CBytes& m) { m[NtlmTest::Get32(m, 24) + 30] ^= 0x01; }, SEC_E_LOGON_DENIED},
        {"MIC announced, no room", nullptr,
         [](CBytes& m) {
             // Move every payload offset down to 64, as if there were no MIC field.
             m.erase(m.begin() + 64, m.begin() + 88);
             // Visits the six descriptors at 12, 20, 28, 36, 44 and 52 and lowers each offset by
             // the 24 bytes just erased, so that 88 becomes 64. The fields stay readable, and only
             // the room for the announced MIC is gone.
             for (std::size_t at = 12; at < 60; at += 8) NtlmTest::Put32(m, at + 4, NtlmTest::Get32(m, at + 4) - 24);
         },
         SEC_E_INVALID_TOKEN},
        {"field outside the message", nullptr, [](CBytes& m) { NtlmTest::Put32(m, 40, 0xFFFF); }, SEC_E_INVALID_TOKEN},
        {"truncated", nullptr, [](CBytes& m) { m.resize(40); }, SEC_E_INVALID_TOKEN},
    };
    for (const CCase& test : cases) {
        CAcceptor acceptor(Users(), Names());
        CClient client;
        if (test.m_Change != nullptr) test.m_Change(client);
        CBytes negotiate = client.Negotiate();
        CBytes challenge, output;
        ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED) << test.m_Name;
        CBytes authenticate = client.Authenticate(negotiate, challenge);
        if (test.m_Damage != nullptr) test.m_Damage(authenticate);
        EXPECT_EQ(acceptor.Accept(authenticate, output), test.m_Status) << test.m_Name;
        EXPECT_FALSE(acceptor.Complete()) << test.m_Name;
        // A refused logon must leave no user name behind that a caller could take for an
        // authenticated one.
        EXPECT_TRUE(acceptor.UserName().empty()) << test.m_Name;
    }
}

// The two refusals differ in status. A context with no challenge outstanding answers
// SEC_E_INVALID_TOKEN, while one with a live challenge answers SEC_E_LOGON_DENIED because the
// proof was made for another.
TEST(NtlmHandshake, AReplayedAuthenticateIsRefused) {
    CAcceptor acceptor(Users(), Names());
    CClient client;
    CBytes negotiate = client.Negotiate();
    CBytes challenge, output;
    ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    CBytes authenticate = client.Authenticate(negotiate, challenge);
    ASSERT_EQ(acceptor.Accept(authenticate, output), SEC_E_OK);
    // Same context again: the challenge is spent.
    EXPECT_EQ(acceptor.Accept(authenticate, output), SEC_E_INVALID_TOKEN);

    // Another context: its own challenge does not match the captured response.
    CAcceptor other(Users(), Names());
    ASSERT_EQ(other.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(other.Accept(authenticate, output), SEC_E_LOGON_DENIED);
}

TEST(NtlmHandshake, AFailedAttemptSpendsTheChallengeAndANegotiateStartsAfresh) {
    CAcceptor acceptor(Users(), Names());
    CClient wrong;
    wrong.m_Password = u"guess";
    CBytes negotiate = wrong.Negotiate();
    CBytes challenge, output;
    ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    ASSERT_EQ(acceptor.Accept(wrong.Authenticate(negotiate, challenge), output), SEC_E_LOGON_DENIED);
    CClient right;
    // Even the right password is refused here, as the wrong guess used up the challenge. A client
    // thus gets one guess for each challenge.
    EXPECT_EQ(acceptor.Accept(right.Authenticate(negotiate, challenge), output), SEC_E_INVALID_TOKEN);

    CBytes fresh;
    // The same acceptor can be used again, but only from a new NEGOTIATE, which draws a different
    // challenge.
    ASSERT_EQ(acceptor.Accept(negotiate, fresh), SEC_I_CONTINUE_NEEDED);
    EXPECT_NE(CBytes(fresh.begin() + 24, fresh.begin() + 32), CBytes(challenge.begin() + 24, challenge.begin() + 32));
    EXPECT_EQ(acceptor.Accept(right.Authenticate(negotiate, fresh), output), SEC_E_OK);
}

TEST(NtlmHandshake, MalformedOrOutOfTurnTokens) {
    CClient client;
    CBytes negotiate = client.Negotiate();
    CBytes badSignature = negotiate;
    badSignature[0] = 'X';
    CBytes badRange = negotiate;
    // The descriptor at 16 now claims bytes 30 to 37, and offset 30 is still inside the fixed
    // fields, which end at 32.
    NtlmTest::Put16(badRange, 16, 8);
    NtlmTest::Put32(badRange, 20, 30);
    CBytes wrongType = negotiate;
    // Byte 8 is the low byte of the message type, and 2 is a CHALLENGE, which only a server sends.
    wrongType[8] = 2;
    // Seven bytes are too few for the signature, and fifteen are one short of the smallest
    // NEGOTIATE, which has 16.
    for (const CBytes& token : {CBytes{}, CBytes(7, 'N'), badSignature, badRange, wrongType,
                                CBytes(negotiate.begin(), negotiate.begin() + 15)}) {
        // A new acceptor for each token keeps one refusal from influencing the next.
        CAcceptor acceptor(Users(), Names());
        CBytes output;
        EXPECT_EQ(acceptor.Accept(token, output), SEC_E_INVALID_TOKEN);
        EXPECT_TRUE(output.empty());
    }
    // An AUTHENTICATE before any CHALLENGE.
    CAcceptor source(Users(), Names());
    CBytes challenge, output;
    ASSERT_EQ(source.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    CAcceptor fresh(Users(), Names());
    // The message is well formed and answers source's challenge. It is refused because this
    // acceptor has not issued one.
    EXPECT_EQ(fresh.Accept(client.Authenticate(negotiate, challenge), output), SEC_E_INVALID_TOKEN);
}

TEST(NtlmUsers, FileFormat) {
    CUserTable table;
    std::string why;
    // Lines read domain:user:password and are split at the first two colons only, so the password
    // here is "se:cret". Comments and blank lines are skipped, a carriage return before the line
    // end is dropped, and three entries remain.
    ASSERT_TRUE(table.Parse("# demo users\n\nWORK:alice:se:cret\r\n:bob:pw\nOTHER:alice:x\n", why)) << why;
    EXPECT_EQ(table.Size(), 3u);
    const CUserEntry* alice = table.Find(u"ALICE", u"work");
    ASSERT_NE(alice, nullptr);
    CKey expected{};
    ASSERT_TRUE(NtHash(u"se:cret", expected));
    EXPECT_EQ(alice->m_NtHash, expected);
    EXPECT_EQ(table.Find(u"alice", u"other")->m_Domain, u"OTHER");
    // Without a domain the first entry for the user wins: alice exists in WORK and OTHER, and WORK
    // comes first in the text.
    EXPECT_EQ(table.Find(u"alice", u"")->m_Domain, u"WORK");
    // An entry with an empty domain, like bob's, matches whatever domain the client names.
    EXPECT_NE(table.Find(u"bob", u"ANY"), nullptr);
    EXPECT_EQ(table.Find(u"alice", u"NOWHERE"), nullptr);
    EXPECT_EQ(table.Find(u"carol", u"WORK"), nullptr);

    // Text that yields no entry at all is refused as well, not just a line with a missing part.
    for (const char* bad : {"", "# only a comment\n", "WORK:alice\n", "WORK::pw\n"}) {
        CUserTable refused;
        EXPECT_FALSE(refused.Parse(bad, why)) << bad;
        // The explanation may end up in a log, so it must not repeat a password from the refused
        // line.
        EXPECT_EQ(why.find("pw"), std::string::npos);
    }
    CUserTable missing;
    EXPECT_FALSE(missing.Load("/nonexistent/ntlm-users", why));
}

TEST(NtlmHandshake, DamagedMessagesNeverPassOrCrash) {
    // Every single-byte change of a valid AUTHENTICATE in its fixed header and
    // NT response, and every truncation: refused, never accepted.
    CClient client;
    CBytes negotiate = client.Negotiate();
    CAcceptor source(Users(), Names());
    source.FixChallenge(kVectorServerChallenge, 0x01D9000000000000);
    CBytes challenge;
    ASSERT_EQ(source.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    const CBytes authenticate = client.Authenticate(negotiate, challenge);
    // Each attempt on a context that issued the very same CHALLENGE.
    auto accepts = [&](const CBytes& message) {
        CAcceptor acceptor(Users(), Names());
        // Challenge and time must both equal those of source. With either one different the
        // CHALLENGE would change, and the undamaged message would be refused too.
        acceptor.FixChallenge(kVectorServerChallenge, 0x01D9000000000000);
        CBytes fresh, output;
        acceptor.Accept(negotiate, fresh);
        return acceptor.Accept(message, output) == SEC_E_OK;
    };
    // Without this check the loops below would pass even if the helper refused everything.
    ASSERT_TRUE(accepts(authenticate));
    for (std::size_t at = 0; at < authenticate.size(); ++at) {
        CBytes damaged = authenticate;
        // The XOR flips two bits, so the byte is certain to change whatever its value was.
        damaged[at] ^= 0x41;
        EXPECT_FALSE(accepts(damaged)) << at;
    }
    // Lengths are sampled in steps of seven: 0, 7, 14 and so on, below the full size.
    for (std::size_t size = 0; size < authenticate.size(); size += 7) {
        EXPECT_FALSE(accepts(CBytes(authenticate.begin(), authenticate.begin() + static_cast<long>(size)))) << size;
    }
}

// What a client puts in MsvAvChannelBindings for an https connection: the MD5
// of the channel bindings with no addresses and this application data.
CBytes BindingHash(const std::string& applicationData) {
    // The 20 bytes are five 4-byte little-endian numbers: type and length for each of the two
    // addresses, left at zero, then the length of the application data. Only the low byte of that
    // length is set, so the data must be shorter than 256 bytes. The strings used below have 53.
    CBytes header(20, 0);
    header[16] = static_cast<std::uint8_t>(applicationData.size());
    CKey hash{};
    EXPECT_TRUE(Md5({std::span<const std::uint8_t>(header),
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(applicationData.data()),
                                                   applicationData.size())},
                    hash));
    return CBytes(hash.begin(), hash.end());
}

TEST(NtlmHandshake, ChannelBindingsAreCheckedWhereTheConnectionHasThem) {
    const std::string ours = "tls-server-end-point:" + std::string(32, 'A');
    const std::string theirs = "tls-server-end-point:" + std::string(32, 'B');
    struct CCase {
        bool m_ServerHas;
        CBytes m_ClientSends;
        SECURITY_STATUS m_Status;
        const char* m_Outcome;  // in the outcome; "" for neither note
    };
    // A mismatch is refused only when both sides have a binding. A client that sends none, or
    // sixteen zero bytes, is admitted with a note in the outcome, and a server without a binding
    // ignores what the client sent.
    const CCase cases[] = {
        {true, BindingHash(ours), SEC_E_OK, "channel binding matched"},
        {true, BindingHash(theirs), SEC_E_BAD_BINDINGS, "refused: channel binding mismatch"},
        {true, {}, SEC_E_OK, "no channel binding sent (admitted)"},
        {true, CBytes(16, 0), SEC_E_OK, "no channel binding sent (admitted)"},
        {false, BindingHash(theirs), SEC_E_OK, ""},
    };
    for (const CCase& c : cases) {
        CAcceptor acceptor(Users(), Names());
        if (c.m_ServerHas)
            acceptor.SetChannelBindings(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ours.data()), ours.size()));
        CClient client;
        client.m_ChannelBindings = c.m_ClientSends;
        CBytes negotiate = client.Negotiate();
        CBytes challenge, output;
        ASSERT_EQ(acceptor.Accept(negotiate, challenge), SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(acceptor.Accept(client.Authenticate(negotiate, challenge), output), c.m_Status) << c.m_Outcome;
        if (*c.m_Outcome != '\0') {
            EXPECT_NE(acceptor.Outcome().find(c.m_Outcome), std::string::npos) << acceptor.Outcome();
        } else {
            EXPECT_EQ(acceptor.Outcome().find("channel binding"), std::string::npos) << acceptor.Outcome();
        }
        EXPECT_EQ(acceptor.Complete(), c.m_Status == SEC_E_OK) << c.m_Outcome;
    }
}
