/*
 * Drives CNegotiateContext through SPNEGO logons that carry NTLM inside. Handshake() plays the
 * initiator: it offers a mechanism list, answers the server's replies, and ends with an
 * AUTHENTICATE and, if the case asks for it, a mechListMIC over that list. Tables of cases then
 * compare status, user name and outcome text. Other tables feed broken tokens or single first
 * tokens, to see which are answered here and which are passed to GSSAPI.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/sspi/NegotiateContext.h"
#include "platform/sspi/SpnegoNtlm.h"
#include "support/NtlmTestClient.h"

using namespace NtlmTest;
using Platform::Ntlm::CUserTable;
using Platform::Ntlm::EDirection;
using Platform::Sspi::CCredential;
using Platform::Sspi::CNegotiateContext;

namespace {

// With users false the table pointer stays null, which turns NTLM off for the context.
std::shared_ptr<const CCredential> Credential(bool users = true) {
    auto credential = std::make_shared<CCredential>();
    credential->m_Package = Platform::Sspi::EPackage::Negotiate;
    credential->m_Names = {u"SERVER", u"DOMAIN", u"server.example", u"example"};
    if (users) {
        auto table = std::make_shared<CUserTable>();
        std::string why;
        EXPECT_TRUE(table->Parse("Domain:User:Password\n", why)) << why;
        credential->m_NtlmUsers = table;
    }
    // No GSSAPI credential: whatever would go to GSSAPI's SPNEGO is refused
    // with SEC_E_NO_CREDENTIALS, which tells it apart from our own answers.
    return credential;
}

// Both are complete DER values as found in the negState field: tag, length 1, and the state, 1 for
// incomplete and 0 for completed.
const CBytes kAcceptIncomplete = FromHex("0a0101");
const CBytes kAcceptCompleted = FromHex("0a0100");

// What the client sends as mechListMIC. Right is made with the client's keys over the list it
// really sent; the last three are wrong in exactly one respect.
enum class EMic { None, Right, Tampered, OverAnotherList, ServerDirection };

struct CCase {
    const char* m_Name;
    // In order of preference. The first one decides whether a token goes along with the list and
    // whether a MIC is required.
    std::vector<CBytes> m_Mechs;
    EMic m_Mic;
    SECURITY_STATUS m_Status;
    void (*m_Change)(CClient&) = nullptr;
};

// One handshake as an initiator makes it: the optimistic NEGOTIATE when NTLM
// is its first choice, a token of its first choice when that is NegoEx, none
// for a Kerberos it has no ticket for; then what the server asks for. The
// status is the last step's.
SECURITY_STATUS Handshake(const CCase& test, CNegotiateContext& context, CBytes& last) {
    CClient client;
    if (test.m_Change != nullptr) test.m_Change(client);
    // The encoded list is kept because the MIC is computed over these exact bytes, both the
    // client's and the server's.
    CBytes mechTypes = Der(0x30, [&] {
        CBytes all;
        for (const CBytes& mech : test.m_Mechs) all.insert(all.end(), mech.begin(), mech.end());
        return all;
    }());
    bool ntlmFirst = test.m_Mechs.front() == kNtlmOid;
    // Built once and used again below: Authenticate needs the very bytes that were sent, as the
    // NTLM MIC covers all three messages.
    CBytes negotiate = client.Negotiate(40);
    std::optional<CBytes> optimistic;
    if (ntlmFirst) optimistic = negotiate;
    if (test.m_Mechs.front() == kNegoExOid) optimistic = FromHex("4e45474f45585453");
    CBytes reply;
    // Assumes that the server will choose NTLM, so a case for this function must offer it and must
    // not lead to GSSAPI. The verdict comes only with the last Accept.
    EXPECT_EQ(context.Accept(SpnegoInit(mechTypes, optimistic), reply), SEC_I_CONTINUE_NEEDED);
    // The fields are keyed by their context tag: 0 is the state, 1 the chosen mechanism, 2 the
    // response token and 3 the mechListMIC.
    auto fields = RespFields(reply);
    EXPECT_EQ(fields[0], kAcceptIncomplete);
    EXPECT_EQ(fields[1], kNtlmOid);
    if (!ntlmFirst) {
        // The counter-proposal: NTLM, and no token of it yet.
        EXPECT_EQ(fields.count(2), 0u);
        // This costs an extra round trip: the NEGOTIATE goes out only after the server has chosen
        // NTLM. The mechanism was named in the first reply and is not repeated in the second.
        EXPECT_EQ(context.Accept(SpnegoResp(negotiate, std::nullopt), reply), SEC_I_CONTINUE_NEEDED);
        fields = RespFields(reply);
        EXPECT_EQ(fields[0], kAcceptIncomplete);
        EXPECT_EQ(fields.count(1), 0u);
    }
    CBytes challenge = Octets(fields[2]);
    // A CHALLENGE has 56 bytes of fixed fields, and a shorter one could not be answered. ASSERT
    // macros cannot be used in a function that returns a value, so a status that no case expects
    // makes the test fail.
    if (challenge.size() < 56) return SEC_E_INTERNAL_ERROR;
    CKey exported{};
    // The session key and the final flags are known only now, and the mechListMIC needs both. It
    // can therefore not be made any earlier than this message.
    CBytes authenticate = client.Authenticate(negotiate, challenge, &exported);
    std::uint32_t flags = Get32(authenticate, 60);
    std::optional<CBytes> mic;
    switch (test.m_Mic) {
        case EMic::None:
            break;
        case EMic::Right:
            mic = MechListMic(exported, flags, EDirection::ClientToServer, mechTypes);
            break;
        case EMic::Tampered:
            // Byte 6 of a signature lies in the checksum, which takes bytes 4 to 11, so the
            // version and sequence number stay right.
            mic = MechListMic(exported, flags, EDirection::ClientToServer, mechTypes);
            (*mic)[6] ^= 0x01;
            break;
        case EMic::OverAnotherList:
            // The case that uses this sends NTLM alone but signs Kerberos and NTLM, as if an entry
            // had been removed on the way.
            mic = MechListMic(exported, flags, EDirection::ClientToServer, MechTypes({kKerberosOid, kNtlmOid}));
            break;
        case EMic::ServerDirection:
            mic = MechListMic(exported, flags, EDirection::ServerToClient, mechTypes);
            break;
    }
    SECURITY_STATUS status = context.Accept(SpnegoResp(authenticate, mic), last);
    if (status == SEC_E_OK) {
        // Our final token, with our MIC whenever the client sent one.
        fields = RespFields(last);
        EXPECT_EQ(fields[0], kAcceptCompleted);
        EXPECT_EQ(fields.count(2), 0u);
        if (mic) {
            // The server signs the client's list with its own direction's keys. Reflecting the
            // client's MIC would not pass this check.
            EXPECT_EQ(Octets(fields[3]), MechListMic(exported, flags, EDirection::ServerToClient, mechTypes));
        } else {
            EXPECT_EQ(fields.count(3), 0u);
        }
    }
    return status;
}

}  // namespace

TEST(SpnegoNtlm, Handshakes) {
    // The MIC may be left out only when NTLM is the client's first choice. When another mechanism
    // comes first, it is required, since the list could have been altered to force NTLM. A MIC
    // that is sent must be right even where it was optional.
    const CCase cases[] = {
        {"MIT: NTLM alone, with MIC", {kNtlmOid}, EMic::Right, SEC_E_OK},
        {"NTLM alone, no MIC", {kNtlmOid}, EMic::None, SEC_E_OK},
        {"NTLM first of two, no MIC", {kNtlmOid, kKerberosOid}, EMic::None, SEC_E_OK},
        {"Windows: NegoEx first, NTLM second", {kNegoExOid, kNtlmOid}, EMic::Right, SEC_E_OK},
        {"Kerberos first without its token", {kMsKerberosOid, kKerberosOid, kNtlmOid}, EMic::Right, SEC_E_OK},
        {"no key exchange", {kNtlmOid}, EMic::Right, SEC_E_OK, [](CClient& c) { c.m_KeyExchange = false; }},
        {"required MIC missing", {kNegoExOid, kNtlmOid}, EMic::None, SEC_E_LOGON_DENIED},
        {"tampered MIC", {kNtlmOid}, EMic::Tampered, SEC_E_LOGON_DENIED},
        {"tampered required MIC", {kKerberosOid, kNtlmOid}, EMic::Tampered, SEC_E_LOGON_DENIED},
        // Kerberos struck from the list on the way: the client signed the list it sent.
        {"MIC over another list", {kNtlmOid}, EMic::OverAnotherList, SEC_E_LOGON_DENIED},
        {"MIC made with the server's keys", {kNtlmOid}, EMic::ServerDirection, SEC_E_LOGON_DENIED},
        {"wrong password", {kNtlmOid}, EMic::Right, SEC_E_LOGON_DENIED, [](CClient& c) { c.m_Password = u"guess"; }},
    };
    for (const CCase& test : cases) {
        CNegotiateContext context(Credential());
        CBytes last;
        EXPECT_EQ(Handshake(test, context, last), test.m_Status) << test.m_Name;
        bool passed = test.m_Status == SEC_E_OK;
        EXPECT_EQ(context.Complete(), passed) << test.m_Name;
        EXPECT_EQ(context.ClientUserName(), passed ? u"User" : u"") << test.m_Name;
        // Whatever the outcome, the handshake is over.
        CBytes after;
        // A finished context does not start again, whether it passed or failed, and a late token
        // does not change Complete(). The bare NTLM acceptor differs here: it takes a new
        // NEGOTIATE after a refusal.
        EXPECT_EQ(context.Accept(SpnegoResp(CClient{}.Negotiate(), std::nullopt), after), SEC_E_INVALID_TOKEN)
            << test.m_Name;
        EXPECT_EQ(context.Complete(), passed) << test.m_Name;
    }
}

TEST(SpnegoNtlm, OutcomeSaysWhatBecameOfTheMechListMic) {
    // The text keeps one line per stage. When only the mechListMIC is wrong, the first line still
    // says that NTLM accepted the user, so the last line and the status give the result, not the
    // word "accepted".
    const std::pair<CCase, const char*> cases[] = {
        {{"with MIC", {kNtlmOid}, EMic::Right, SEC_E_OK},
         "accepted: Domain\\User (NTLMv2, MIC checked)\nmechListMIC: present and checked, ours sent back"},
        {{"no MIC", {kNtlmOid}, EMic::None, SEC_E_OK},
         "accepted: Domain\\User (NTLMv2, MIC checked)\nmechListMIC: not sent, none needed"},
        {{"required MIC missing", {kNegoExOid, kNtlmOid}, EMic::None, SEC_E_LOGON_DENIED},
         "accepted: Domain\\User (NTLMv2, MIC checked)\n"
         "refused: mechListMIC missing (NTLM was not the client's first choice)"},
        {{"tampered MIC", {kNtlmOid}, EMic::Tampered, SEC_E_LOGON_DENIED},
         "accepted: Domain\\User (NTLMv2, MIC checked)\n"
         "refused: mechListMIC mismatch (the mechanism list was altered)"},
        {{"wrong password", {kNtlmOid}, EMic::Right, SEC_E_LOGON_DENIED, [](CClient& c) { c.m_Password = u"guess"; }},
         "refused: wrong password (the NTLMv2 proof does not match this challenge)"},
    };
    for (const auto& [test, outcome] : cases) {
        CNegotiateContext context(Credential());
        CBytes last;
        EXPECT_EQ(Handshake(test, context, last), test.m_Status) << test.m_Name;
        EXPECT_EQ(context.Outcome(), outcome) << test.m_Name;
    }
}

TEST(SpnegoNtlm, MalformedOrOutOfTurnTokens) {
    CClient client;
    const CBytes ntlm = MechTypes({kNtlmOid});
    struct CCase {
        const char* m_Name;
        CBytes m_First;
        CBytes m_Second;  // empty: the first is refused
        SECURITY_STATUS m_Status;
    };
    // The first four kinds of second token follow a first token that was answered with a
    // challenge. The last case starts with NegoEx, so the server has only proposed NTLM and still
    // waits for a NEGOTIATE when the AUTHENTICATE arrives.
    const CCase cases[] = {
        {"optimistic token is no NEGOTIATE", SpnegoInit(ntlm, FromHex("6e00")), {}, SEC_E_INVALID_TOKEN},
        {"optimistic AUTHENTICATE",
         SpnegoInit(ntlm, Cat({FromHex("4e544c4d5353500003000000"), CBytes(60, 0)})),
         {},
         SEC_E_INVALID_TOKEN},
        {"second leg not a NegTokenResp", SpnegoInit(ntlm, client.Negotiate()), client.Negotiate(),
         SEC_E_INVALID_TOKEN},
        {"second leg without responseToken", SpnegoInit(ntlm, client.Negotiate()),
         SpnegoResp(std::nullopt, CBytes(16, 0)), SEC_E_INVALID_TOKEN},
        {"second leg another initial token", SpnegoInit(ntlm, client.Negotiate()), SpnegoInit(ntlm, client.Negotiate()),
         SEC_E_INVALID_TOKEN},
        {"AUTHENTICATE before any CHALLENGE", SpnegoInit(MechTypes({kNegoExOid, kNtlmOid}), FromHex("00")),
         SpnegoResp(Cat({FromHex("4e544c4d5353500003000000"), CBytes(60, 0)}), std::nullopt), SEC_E_INVALID_TOKEN},
    };
    for (const CCase& test : cases) {
        CNegotiateContext context(Credential());
        CBytes reply;
        SECURITY_STATUS first = context.Accept(test.m_First, reply);
        if (test.m_Second.empty()) {
            EXPECT_EQ(first, test.m_Status) << test.m_Name;
        } else {
            ASSERT_EQ(first, SEC_I_CONTINUE_NEEDED) << test.m_Name;
            EXPECT_EQ(context.Accept(test.m_Second, reply), test.m_Status) << test.m_Name;
        }
        // In the two-step cases the first Accept filled reply, so this also shows that a refusal
        // empties the caller's buffer.
        EXPECT_TRUE(reply.empty()) << test.m_Name;
        EXPECT_FALSE(context.Complete()) << test.m_Name;
        // Nothing is let in afterwards either.
        EXPECT_NE(context.Accept(SpnegoResp(client.Negotiate(), std::nullopt), reply), SEC_I_CONTINUE_NEEDED)
            << test.m_Name;
    }
}

TEST(SpnegoNtlm, WhoTakesTheFirstToken) {
    // SEC_E_NO_CREDENTIALS from the test credential marks GSSAPI's way.
    constexpr SECURITY_STATUS kGssapi = SEC_E_NO_CREDENTIALS;
    CBytes negotiate = CClient{}.Negotiate();
    struct CCase {
        const char* m_Name;
        CBytes m_Token;
        SECURITY_STATUS m_Status;
    };
    // Kerberos goes to GSSAPI when it is first and brings its token, or when NTLM is not offered.
    // Kerberos without a token, or NegoEx with one, leads to NTLM if that is in the list. An NTLM
    // message without any SPNEGO wrapping is also answered, but not one inside a header of its
    // own.
    const CCase cases[] = {
        {"NTLM offered", SpnegoInit(MechTypes({kNtlmOid}), negotiate), SEC_I_CONTINUE_NEEDED},
        {"Kerberos first, its token", SpnegoInit(MechTypes({kKerberosOid, kNtlmOid}), FromHex("6e00")), kGssapi},
        {"Windows Kerberos first, its token", SpnegoInit(MechTypes({kMsKerberosOid, kNtlmOid}), FromHex("6e00")),
         kGssapi},
        {"Kerberos first, no token", SpnegoInit(MechTypes({kKerberosOid, kNtlmOid}), std::nullopt),
         SEC_I_CONTINUE_NEEDED},
        {"NegoEx first, its token", SpnegoInit(MechTypes({kNegoExOid, kNtlmOid}), FromHex("00")),
         SEC_I_CONTINUE_NEEDED},
        {"no NTLM", SpnegoInit(MechTypes({kKerberosOid}), std::nullopt), kGssapi},
        {"SPNEGO we cannot read", Der(0x60, Cat({kSpnegoOid, FromHex("a0023000")})), kGssapi},
        {"bare NTLM", negotiate, SEC_I_CONTINUE_NEEDED},
        // GSSAPI would give this one to gss-ntlmssp.
        {"NTLM under its own header", Der(0x60, Cat({kNtlmOid, negotiate})), SEC_E_INVALID_TOKEN},
        {"empty", {}, SEC_E_INVALID_TOKEN},
        {"junk", FromHex("600506032a0304"), SEC_E_INVALID_TOKEN},
    };
    for (const CCase& test : cases) {
        CNegotiateContext context(Credential());
        CBytes reply;
        EXPECT_EQ(context.Accept(test.m_Token, reply), test.m_Status) << test.m_Name;
    }
    // Without NTLM users, NTLM is not there to be chosen.
    CNegotiateContext context(Credential(false));
    CBytes reply;
    // The same token is answered with a challenge when users exist, so the missing table alone
    // sends it to GSSAPI.
    EXPECT_EQ(context.Accept(SpnegoInit(MechTypes({kNtlmOid}), negotiate), reply), SEC_E_NO_CREDENTIALS);
}
