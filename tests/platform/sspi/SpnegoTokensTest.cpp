/*
 * Checks the SPNEGO token parser and encoder against recorded tokens and tokens built by hand in
 * DER. ParseInitialToken reads a client's first token into CNegTokenInit. ParseNegTokenResp reads
 * the later answers into CNegTokenResp, and EncodeNegTokenResp writes that struct back. The
 * accepting tests pin the decoded fields; the refusing ones change one detail at a time and then
 * cut a good token at each shorter length. The encoder test closes the circle by comparing exact
 * bytes and parsing them again.
 */
#include <gtest/gtest.h>

#include "platform/sspi/SpnegoTokens.h"
#include "support/NtlmTestClient.h"

using namespace Platform::Spnego;
using namespace NtlmTest;

namespace {

// What curl sends first without a Kerberos ticket (MIT's SPNEGO with
// gss-ntlmssp), and what MIT's acceptor answered with gss-ntlmssp's CHALLENGE.
const CBytes kCurlInit = FromHex(
    "604806062b0601050502a03e303ca00e300c060a2b06010401823702020aa22a04284e544c4d5353500001000000178208e200000000"
    "000000000000000000000000060200000000000f");
// The lengths nest as 0x99 = 153 bytes of content, 0x96 = 150 inside the SEQUENCE, 0x80 = 128 in
// the responseToken field and 0x7e = 126 in its OCTET STRING. Contents of 128 bytes or more need
// the 81 xx form, so this sample exercises long lengths as well.
const CBytes kMitResp = FromHex(
    "a18199308196a0030a0101a10c060a2b06010401823702020aa28180047e4e544c4d5353500002000000040004003800000015828ae2fdf8"
    "9f3d5752b50d0000000000000000420042003c000000060200000000000f56004d000100040056004d000200160057004f0052004b005300"
    "54004100540049004f004e000300040076006d0006000400000000000700080052730694e891dd0100000000");

CBytes Octets(std::size_t size, std::uint8_t fill) {
    return CBytes(size, fill);
}

}  // namespace

TEST(SpnegoTokens, InitialTokensThatParse) {
    // One struct serves all three parses below, so a field that the current token lacks must come
    // back empty even when an earlier parse filled it.
    CNegTokenInit init;
    ASSERT_TRUE(ParseInitialToken(kCurlInit, init));
    EXPECT_EQ(init.m_MechTypes, std::vector<std::string>{kNtlmMech});
    // The list is also kept as the exact DER received, SEQUENCE header included, because a
    // mechListMIC is computed over those bytes and not over the decoded names.
    EXPECT_EQ(init.m_MechTypesDer, MechTypes({kNtlmOid}));
    ASSERT_TRUE(init.m_MechToken);
    // The OCTET STRING header 04 28 announces 0x28 = 40 bytes; the header itself is not part of
    // the token.
    EXPECT_EQ(init.m_MechToken->size(), 40u);
    EXPECT_FALSE(init.m_MechListMic);

    // As Windows sends it, with a token of over 255 bytes (long-form lengths).
    CBytes windowsMechs = MechTypes({kMsKerberosOid, kKerberosOid, kNegoExOid, kNtlmOid});
    ASSERT_TRUE(ParseInitialToken(SpnegoInit(windowsMechs, Octets(300, 0x6e)), init));
    EXPECT_EQ(init.m_MechTypes,
              (std::vector<std::string>{kMsKerberosMech, kKerberosMech, "1.3.6.1.4.1.311.2.2.30", kNtlmMech}));
    EXPECT_EQ(init.m_MechTypesDer, windowsMechs);
    // 300 is 0x012c, so its length is written 82 01 2c. A reader that handled only one length byte
    // would fail here.
    EXPECT_EQ(init.m_MechToken, Octets(300, 0x6e));

    // No token; reqFlags (read, not kept) and a mechListMIC.
    CBytes fields = Cat({Der(0xa0, MechTypes({kKerberosOid, kNtlmOid})), Der(0xa1, FromHex("03020780")),
                         Der(0xa3, Der(0x04, Octets(16, 1)))});
    ASSERT_TRUE(ParseInitialToken(Der(0x60, Cat({kSpnegoOid, Der(0xa0, Der(0x30, fields))})), init));
    EXPECT_EQ(init.m_MechTypes.size(), 2u);
    // The parse before this one left 300 bytes in the member, so this also proves that old
    // contents are cleared.
    EXPECT_FALSE(init.m_MechToken);
    EXPECT_EQ(init.m_MechListMic, Octets(16, 1));
}

TEST(SpnegoTokens, InitialTokensThatDoNot) {
    const CBytes ntlm = MechTypes({kNtlmOid});
    // Puts arbitrary NegTokenInit fields into an otherwise correct envelope, so that a refusal
    // comes from the fields and not from the wrapping.
    auto wrap = [](const CBytes& negTokenInitFields) {
        return Der(0x60, Cat({kSpnegoOid, Der(0xa0, Der(0x30, negTokenInitFields))}));
    };
    CBytes trailing = kCurlInit;
    trailing.push_back(0);
    CBytes longLength = kCurlInit;  // 0x48 as 81 48: BER, not DER
    longLength.erase(longLength.begin() + 1);
    longLength.insert(longLength.begin() + 1, {0x81, 0x48});
    // 80 in place of the length opens BER's indefinite form, which the two zero bytes close. DER
    // forbids it even though the contents are unchanged.
    CBytes indefinite = Cat({FromHex("6080"), CBytes(kCurlInit.begin() + 2, kCurlInit.end()), FromHex("0000")});
    struct CCase {
        const char* m_Name;
        CBytes m_Token;
    };
    // The good token starts 60 48, with 0x48 = 72 bytes following. "Length past the end" claims
    // 0x49 = 73 for the same 72 bytes, and "huge length" claims 0xffffffff, which would wrap a
    // 32-bit sum of offset and length. The "bad OID" announces two content bytes where the list
    // holds one. The remaining rows break tags, field order or the mechanism list, while their
    // lengths stay right because Der computes them.
    const CCase cases[] = {
        {"empty", {}},
        {"trailing byte", trailing},
        {"non-minimal length", longLength},
        {"indefinite length", indefinite},
        {"huge length", Cat({FromHex("6084ffffffff"), CBytes(kCurlInit.begin() + 2, kCurlInit.end())})},
        {"length past the end", Cat({FromHex("6049"), CBytes(kCurlInit.begin() + 2, kCurlInit.end())})},
        {"other outer tag", Cat({FromHex("6148"), CBytes(kCurlInit.begin() + 2, kCurlInit.end())})},
        {"other mechanism", Der(0x60, Cat({kKerberosOid, Der(0xa0, Der(0x30, Der(0xa0, ntlm)))}))},
        {"NegTokenResp inside", Der(0x60, Cat({kSpnegoOid, Der(0xa1, Der(0x30, Der(0xa0, FromHex("0a0101"))))}))},
        {"no mechanism list", wrap(Der(0xa2, Der(0x04, Octets(4, 1))))},
        {"empty mechanism list", wrap(Der(0xa0, FromHex("3000")))},
        {"list of no OIDs", wrap(Der(0xa0, Der(0x30, FromHex("040100"))))},
        {"list not a SEQUENCE", wrap(Der(0xa0, kNtlmOid))},
        {"mechToken not OCTET STRING", wrap(Cat({Der(0xa0, ntlm), Der(0xa2, FromHex("030100"))}))},
        {"fields out of order", wrap(Cat({Der(0xa2, Der(0x04, Octets(4, 1))), Der(0xa0, ntlm)}))},
        {"unknown field", wrap(Cat({Der(0xa0, ntlm), Der(0xa4, Der(0x04, Octets(4, 1)))}))},
        {"bad OID", wrap(Der(0xa0, Der(0x30, FromHex("0602ff"))))},
    };
    for (const CCase& test : cases) {
        CNegTokenInit init;
        EXPECT_FALSE(ParseInitialToken(test.m_Token, init)) << test.m_Name;
    }
    // Cuts the token at sizes 0 to 73 of its 74 bytes. The outer length then promises more than is
    // there, so no prefix may pass as a complete token.
    for (std::size_t size = 0; size < kCurlInit.size(); ++size) {
        CNegTokenInit init;
        EXPECT_FALSE(ParseInitialToken(CBytes(kCurlInit.begin(), kCurlInit.begin() + static_cast<long>(size)), init))
            << size;
    }
}

TEST(SpnegoTokens, NegTokenRespThatParse) {
    CNegTokenResp resp;
    ASSERT_TRUE(ParseNegTokenResp(kMitResp, resp));
    EXPECT_EQ(resp.m_NegState, ENegState::AcceptIncomplete);
    EXPECT_EQ(resp.m_SupportedMech, kNtlmMech);
    ASSERT_TRUE(resp.m_ResponseToken);
    EXPECT_EQ(resp.m_ResponseToken->size(), 126u);
    EXPECT_FALSE(resp.m_MechListMic);

    // 400 bytes need a two-byte length, 82 01 90. The struct still holds the mechanism from the
    // parse above, which must be gone afterwards.
    ASSERT_TRUE(ParseNegTokenResp(SpnegoResp(Octets(400, 3), Octets(16, 4)), resp));
    EXPECT_EQ(resp.m_NegState, ENegState::AcceptIncomplete);
    EXPECT_FALSE(resp.m_SupportedMech);
    EXPECT_EQ(resp.m_ResponseToken, Octets(400, 3));
    EXPECT_EQ(resp.m_MechListMic, Octets(16, 4));

    // Every field is optional.
    ASSERT_TRUE(ParseNegTokenResp(FromHex("a1023000"), resp));
    EXPECT_FALSE(resp.m_NegState || resp.m_SupportedMech || resp.m_ResponseToken || resp.m_MechListMic);
}

TEST(SpnegoTokens, NegTokenRespThatDoNot) {
    CBytes trailing = kMitResp;
    trailing.push_back(0);
    struct CCase {
        const char* m_Name;
        CBytes m_Token;
    };
    // negState values run from 0 to 3, so 4 is the first one outside the range, and ff is -1 as a
    // signed ENUMERATED. 0a020001 spells 1 in two bytes where DER wants one. In the last row the
    // outer length 3 covers just 30 05 a0, while the inner SEQUENCE claims five bytes: an inner
    // length must be checked against its enclosing element, not against the end of the buffer.
    const CCase cases[] = {
        {"empty", {}},
        {"trailing byte", trailing},
        {"NegTokenInit", Der(0xa0, Der(0x30, Der(0xa0, MechTypes({kNtlmOid}))))},
        {"initial token", kCurlInit},
        {"unknown negState", Der(0xa1, Der(0x30, Der(0xa0, FromHex("0a0104"))))},
        {"negative negState", Der(0xa1, Der(0x30, Der(0xa0, FromHex("0a01ff"))))},
        {"negState an INTEGER", Der(0xa1, Der(0x30, Der(0xa0, FromHex("020101"))))},
        {"non-minimal negState", Der(0xa1, Der(0x30, Der(0xa0, FromHex("0a020001"))))},
        {"responseToken not OCTET STRING", Der(0xa1, Der(0x30, Der(0xa2, FromHex("0c0141"))))},
        {"duplicate field", Der(0xa1, Der(0x30, Cat({Der(0xa0, FromHex("0a0101")), Der(0xa0, FromHex("0a0101"))})))},
        {"huge length", FromHex("a184ffffffff3000")},
        {"length inside longer than outside", FromHex("a1033005a0030a0101")},
    };
    for (const CCase& test : cases) {
        CNegTokenResp resp;
        EXPECT_FALSE(ParseNegTokenResp(test.m_Token, resp)) << test.m_Name;
    }
    for (std::size_t size = 0; size < kMitResp.size(); ++size) {
        CNegTokenResp resp;
        EXPECT_FALSE(ParseNegTokenResp(CBytes(kMitResp.begin(), kMitResp.begin() + static_cast<long>(size)), resp))
            << size;
    }
}

TEST(SpnegoTokens, NegTokenRespEncodesAsDer) {
    struct CCase {
        const char* m_Name;
        CNegTokenResp m_Token;
        CBytes m_Der;
    };
    // Absent members leave no trace in the output, and those present appear in tag order a0, a1,
    // a2, a3. The smallest case adds up as 0a0100 (3 bytes), a003 before it (5), 3005 (7) and a107
    // (9 in all). The 200-byte token forces long-form lengths in each layer around it.
    const CCase cases[] = {
        {"accept-completed alone",
         {ENegState::AcceptCompleted, std::nullopt, std::nullopt, std::nullopt},
         FromHex("a1073005a0030a0100")},
        {"first answer",
         {ENegState::AcceptIncomplete, std::string(kNtlmMech), Octets(200, 2), std::nullopt},
         Der(0xa1, Der(0x30, Cat({Der(0xa0, FromHex("0a0101")), Der(0xa1, kNtlmOid),
                                  Der(0xa2, Der(0x04, Octets(200, 2)))})))},
        {"counter-proposal",
         {ENegState::AcceptIncomplete, std::string(kNtlmMech), std::nullopt, std::nullopt},
         Der(0xa1, Der(0x30, Cat({Der(0xa0, FromHex("0a0101")), Der(0xa1, kNtlmOid)})))},
        {"final with MIC",
         {ENegState::AcceptCompleted, std::nullopt, std::nullopt, Octets(16, 9)},
         Der(0xa1, Der(0x30, Cat({Der(0xa0, FromHex("0a0100")), Der(0xa3, Der(0x04, Octets(16, 9)))})))},
    };
    for (const CCase& test : cases) {
        CBytes der;
        ASSERT_TRUE(EncodeNegTokenResp(test.m_Token, der)) << test.m_Name;
        // Byte equality matters because the parser accepts only strict DER; the parse that follows
        // shows that both directions agree on each field, absent ones included.
        EXPECT_EQ(der, test.m_Der) << test.m_Name;
        CNegTokenResp again;
        ASSERT_TRUE(ParseNegTokenResp(der, again)) << test.m_Name;
        EXPECT_EQ(again.m_NegState, test.m_Token.m_NegState) << test.m_Name;
        EXPECT_EQ(again.m_SupportedMech, test.m_Token.m_SupportedMech) << test.m_Name;
        EXPECT_EQ(again.m_ResponseToken, test.m_Token.m_ResponseToken) << test.m_Name;
        EXPECT_EQ(again.m_MechListMic, test.m_Token.m_MechListMic) << test.m_Name;
    }
}
