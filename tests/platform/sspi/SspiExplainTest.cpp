// The explanations of security tokens and of the last handshake step, through
// the public interface the pages use.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Sspi.h"
#include "platform/SspiExplain.h"
#include "support/NtlmTestClient.h"
#include "support/NtlmUserFile.h"

using NtlmTest::CBytes;
using NtlmTest::CClient;

namespace {

// Asks twice, as a caller must: without a buffer the call fails and gives the size with the
// terminator, then it fills the buffer and gives the length without it. A text of 10 characters
// gives 11, then 10.
std::string Explain(const CBytes& token) {
    ULONG size = 0;
    EXPECT_FALSE(ExplainSecurityTokenA(token.data(), static_cast<ULONG>(token.size()), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Filled with a byte other than zero, so the terminator found below must have been written by
    // the call.
    std::string text(size, '\x7f');
    EXPECT_TRUE(ExplainSecurityTokenA(token.data(), static_cast<ULONG>(token.size()), text.data(), &size));
    EXPECT_EQ(size + 1, text.size());
    EXPECT_EQ(text[size], '\0');
    text.resize(size);
    return text;
}

// The bracketed texts keep a failed query apart from an empty outcome, which is a valid answer
// that one test expects.
std::string Outcome() {
    ULONG size = 0;
    if (QueryAcceptOutcomeA(nullptr, &size)) return "(no size asked)";
    std::string text(size, '\0');
    if (!QueryAcceptOutcomeA(text.data(), &size)) return "(failed)";
    text.resize(size);
    return text;
}

// Anchored at the end of the line only: the newline stops a longer value from matching, while text
// or indentation before the match is allowed.
bool Has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

// DER, as the Kerberos tokens in these tests are written by hand.
CBytes Der(std::uint8_t tag, const CBytes& content) {
    CBytes out{tag};
    // The length takes the shortest DER form: one byte below 128, 0x81 and one byte up to 255,
    // otherwise 0x82 and two bytes, high byte first. Content of 300 bytes gives 82 01 2C. Two
    // length bytes are the largest form here, so content must stay below 65536.
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else if (content.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
CBytes Cat(std::initializer_list<CBytes> parts) {
    CBytes out;
    for (const CBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// One content byte, so the value must stay below 128: DER integers are signed and a set top bit
// would read as negative.
CBytes Int(std::uint8_t value) {
    return Der(0x02, {value});
}
CBytes Text(const std::string& text) {
    return Der(0x1B, CBytes(text.begin(), text.end()));
}
// Kerberos EncryptedData: the encryption type in field 0, the key version in field 1 if there is
// one, the cipher in field 2. The cipher is filler, because the tests look only at the fields that
// travel in clear.
CBytes Encrypted(std::uint8_t etype, std::optional<std::uint8_t> kvno) {
    CBytes fields = Der(0xA0, Int(etype));
    if (kvno) fields = Cat({fields, Der(0xA1, Int(*kvno))});
    return Der(0x30, Cat({fields, Der(0xA2, Der(0x04, CBytes(40, 0x99)))}));
}

// A GSSAPI Kerberos AP-REQ for HTTP/localhost@TESSALOOM.TEST: ticket in
// aes256-cts-hmac-sha1-96, authenticator in aes128-cts-hmac-sha1-96.
CBytes KerberosApReq(bool mutual) {
    // A name of type 2 with two components, which the explanation joins with a slash as
    // HTTP/localhost.
    CBytes sname = Der(0x30, Cat({Der(0xA0, Int(2)), Der(0xA1, Der(0x30, Cat({Text("HTTP"), Text("localhost")})))}));
    CBytes ticket = Der(0x61, Der(0x30, Cat({Der(0xA0, Int(5)), Der(0xA1, Text("TESSALOOM.TEST")), Der(0xA2, sname),
                                             Der(0xA3, Encrypted(18, 2))})));
    // The first content byte of a DER bit string counts its unused bits, here none. Bits are
    // numbered from the top, so 0x20 in the next byte is bit 2, mutual-required.
    CBytes options = Der(0x03, {0x00, static_cast<std::uint8_t>(mutual ? 0x20 : 0x00), 0, 0, 0});
    CBytes apReq = Der(0x6E, Der(0x30, Cat({Der(0xA0, Int(5)), Der(0xA1, Int(14)), Der(0xA2, options),
                                            Der(0xA3, ticket), Der(0xA4, Encrypted(17, std::nullopt))})));
    CBytes oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    // The two bytes 01 00 between the mechanism's OID and the message mark the token as an AP-REQ.
    return Der(0x60, Cat({oid, CBytes{0x01, 0x00}, apReq}));
}

// One server step. A new handshake passes no input context and gets its handle through the output
// parameter; a continued one passes the same handle both ways. Token and reply must be different
// vectors, because reply is refilled after the input buffer has taken the token's pointer.
SECURITY_STATUS Step(CredHandle& credentials, CtxtHandle& context, bool existing, const CBytes& token, CBytes& reply) {
    SecBuffer in{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(token.data())};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    reply.assign(48000, 0);
    SecBuffer out{48000, SECBUFFER_TOKEN, reply.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    SECURITY_STATUS status = AcceptSecurityContext(&credentials, existing ? &context : nullptr, &inDesc, 0,
                                                   SECURITY_NETWORK_DREP, &context, &outDesc, &attributes, nullptr);
    // cbBuffer goes in as the capacity and comes back as the length used.
    reply.resize(out.cbBuffer);
    return status;
}

// One NTLM handshake on fresh credentials, with the last step's outcome.
struct CNtlmRun {
    // Declared first, so the user file is there before the constructor acquires the credentials
    // and goes only after the destructor has freed them.
    CUserFile m_File{"Domain:User:Password\n"};
    CredHandle m_Credentials{};
    CtxtHandle m_Context{};
    CBytes m_Negotiate;
    CBytes m_Challenge;

    // Stops once the CHALLENGE is there, so a test can build, alter or merely explain the
    // AUTHENTICATE itself. The step runs on the calling thread, which is where its outcome can be
    // queried.
    explicit CNtlmRun(const CClient& client) {
        EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"NTLM", SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                            &m_Credentials, nullptr),
                  SEC_E_OK);
        m_Negotiate = client.Negotiate();
        EXPECT_EQ(Step(m_Credentials, m_Context, false, m_Negotiate, m_Challenge), SEC_I_CONTINUE_NEEDED);
    }
    ~CNtlmRun() {
        DeleteSecurityContext(&m_Context);
        FreeCredentialsHandle(&m_Credentials);
    }
    // Continues the same context and drops the reply. It can be called again after the handshake
    // has ended, which is how the replay is made.
    SECURITY_STATUS Send(const CBytes& token) {
        CBytes reply;
        return Step(m_Credentials, m_Context, true, token, reply);
    }
};

}  // namespace

TEST(SspiExplainToken, SizeIsAskedFirstAndTooSmallABufferIsRefused) {
    CBytes token = CClient().Negotiate();
    ULONG size = 0;
    EXPECT_FALSE(ExplainSecurityTokenA(token.data(), static_cast<ULONG>(token.size()), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, 1u);
    // Short by just one byte: the text would fit but not its terminator. The call must still
    // refuse and put the full size back into smallSize.
    std::string small(size - 1, '\0');
    ULONG smallSize = size - 1;
    EXPECT_FALSE(ExplainSecurityTokenA(token.data(), static_cast<ULONG>(token.size()), small.data(), &smallSize));
    EXPECT_EQ(smallSize, size);
    // A null token with a length is a wrong parameter, whereas a token of zero bytes is valid
    // input and gets an explanation.
    EXPECT_FALSE(ExplainSecurityTokenA(nullptr, 4, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Explain({}), "not an NTLM, SPNEGO or Kerberos token (0 bytes)\n");
}

// The AUTHENTICATE is only explained here and never sent, so the explanation has to come from the
// token's bytes alone.
TEST(SspiExplainToken, NtlmMessagesByTypeFlagsNamesAndAvPairs) {
    CClient client;
    CNtlmRun run(client);
    std::string negotiate = Explain(run.m_Negotiate);
    EXPECT_TRUE(Has(negotiate, "NTLM NEGOTIATE_MESSAGE (type 1)")) << negotiate;
    EXPECT_TRUE(Has(negotiate, "flags: 0xE2088297")) << negotiate;
    // Single bits of the mask above. Its low byte 0x97, for example, is 0x80 + 0x10 + 0x04 + 0x02
    // + 0x01: LM_KEY, SIGN, REQUEST_TARGET, OEM and UNICODE.
    for (const char* flag : {"NTLMSSP_NEGOTIATE_UNICODE", "NTLM_NEGOTIATE_OEM", "NTLMSSP_REQUEST_TARGET",
                             "NTLMSSP_NEGOTIATE_SIGN", "NTLMSSP_NEGOTIATE_LM_KEY", "NTLMSSP_NEGOTIATE_NTLM",
                             "NTLMSSP_NEGOTIATE_ALWAYS_SIGN", "NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY",
                             "NTLMSSP_NEGOTIATE_128", "NTLMSSP_NEGOTIATE_KEY_EXCH", "NTLMSSP_NEGOTIATE_56"}) {
        EXPECT_TRUE(Has(negotiate, std::string("  ") + flag)) << flag;
    }

    std::string challenge = Explain(run.m_Challenge);
    EXPECT_TRUE(Has(challenge, "NTLM CHALLENGE_MESSAGE (type 2)")) << challenge;
    EXPECT_TRUE(Has(challenge, "target info:")) << challenge;
    // The computer name and the time differ between runs, so only the label and the first digits
    // of the year are compared.
    EXPECT_NE(challenge.find("  MsvAvNbComputerName: \""), std::string::npos) << challenge;
    EXPECT_NE(challenge.find("  MsvAvTimestamp: 20"), std::string::npos) << challenge;

    std::string authenticate = Explain(client.Authenticate(run.m_Negotiate, run.m_Challenge));
    EXPECT_TRUE(Has(authenticate, "NTLM AUTHENTICATE_MESSAGE (type 3)")) << authenticate;
    EXPECT_TRUE(Has(authenticate, "domain: \"Domain\" (UTF-16)")) << authenticate;
    EXPECT_TRUE(Has(authenticate, "user: \"User\" (UTF-16)")) << authenticate;
    EXPECT_NE(authenticate.find("response: NTLMv2 (NT response "), std::string::npos) << authenticate;
    EXPECT_NE(authenticate.find("client timestamp: 20"), std::string::npos) << authenticate;
    EXPECT_TRUE(Has(authenticate, "  MsvAvFlags: 0x00000002 MIC-present")) << authenticate;
    EXPECT_TRUE(Has(authenticate, "MIC field: present in the header")) << authenticate;
    EXPECT_TRUE(Has(authenticate, "encrypted random session key: 16 bytes")) << authenticate;

    // The same two messages answered in the older way. Explaining such a token works even though a
    // logon with it is refused.
    CClient v1;
    v1.m_NtlmV1 = true;
    EXPECT_NE(Explain(v1.Authenticate(run.m_Negotiate, run.m_Challenge)).find("response: NTLMv1"), std::string::npos);
}

TEST(SspiExplainToken, ClientNamesCannotForgeLines) {
    CClient client;
    client.m_User = u"bob\nflags: 0x00000000\u202E\u0085";
    CNtlmRun run(client);
    std::string text = Explain(client.Authenticate(run.m_Negotiate, run.m_Challenge));
    EXPECT_TRUE(Has(text, "user: \"bob\\x0Aflags: 0x00000000\\u202E\\x85\" (UTF-16)")) << text;
    EXPECT_EQ(text.find("\u202E"), std::string::npos);
}

TEST(SspiExplainToken, ALoneSurrogateInANameIsShownEscapedWithTheRestKept) {
    struct CCase {
        std::u16string m_User;
        std::string m_Shown;
    };
    // In order: a lone high half, a lone low half, a high half at the end, both halves in the
    // wrong order, and a proper pair. D83D DE00 is 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600 and
    // stays a character. The literals are split because \x would otherwise take the following
    // letters as hex digits.
    const CCase cases[] = {
        {u"ab\xD800"
         u"cd",
         "ab\\uD800cd"},
        {u"ab\xDC00"
         u"cd",
         "ab\\uDC00cd"},
        {u"ab\xD83D", "ab\\uD83D"},
        {u"\xDC00\xD800x", "\\uDC00\\uD800x"},
        {u"a\xD83D\xDE00"
         u"b",
         "a\U0001F600b"},
    };
    for (const CCase& test : cases) {
        CClient client;
        client.m_User = test.m_User;
        CNtlmRun run(client);
        std::string text = Explain(client.Authenticate(run.m_Negotiate, run.m_Challenge));
        EXPECT_TRUE(Has(text, "user: \"" + test.m_Shown + "\" (UTF-16)")) << text;
    }
}

// Explains the AP-REQ on its own first, then wrapped, so a failure shows whether the Kerberos or
// the SPNEGO reading broke.
TEST(SspiExplainToken, KerberosApReqInsideSpnego) {
    CBytes apReq = KerberosApReq(true);
    std::string bare = Explain(apReq);
    EXPECT_TRUE(Has(bare, "Kerberos 5 GSSAPI token (1.2.840.113554.1.2.2)")) << bare;
    EXPECT_TRUE(Has(bare, "Kerberos AP-REQ")) << bare;
    EXPECT_TRUE(Has(bare, "mutual authentication: asked (mutual-required)")) << bare;
    EXPECT_TRUE(Has(bare, "realm: TESSALOOM.TEST")) << bare;
    EXPECT_TRUE(Has(bare, "service principal: HTTP/localhost")) << bare;
    EXPECT_TRUE(Has(bare, "ticket encryption: aes256-cts-hmac-sha1-96, key version 2")) << bare;
    EXPECT_TRUE(Has(bare, "authenticator encryption: aes128-cts-hmac-sha1-96")) << bare;
    EXPECT_TRUE(Has(Explain(KerberosApReq(false)), "mutual authentication: not asked"));

    // SPNEGO offering Kerberos with the AP-REQ as its optimistic token.
    CBytes krb = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    CBytes ntlm = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
    // Field 0 lists the mechanisms in order of preference, field 2 carries the token. Field 3 is
    // left out, which is why the mechListMIC is reported as none.
    CBytes init = Der(0x30, Cat({Der(0xA0, Der(0x30, Cat({krb, ntlm}))), Der(0xA2, Der(0x04, apReq))}));
    // The SPNEGO OID comes first, then a context tag 0 that selects NegTokenInit.
    CBytes spnego = Der(0x60, Cat({CBytes{0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02}, Der(0xA0, init)}));
    std::string text = Explain(spnego);
    EXPECT_TRUE(Has(text, "SPNEGO NegTokenInit")) << text;
    EXPECT_TRUE(Has(text, "offered mechanism 1: Kerberos 5 (1.2.840.113554.1.2.2)")) << text;
    EXPECT_TRUE(Has(text, "offered mechanism 2: NTLMSSP (1.3.6.1.4.1.311.2.2.10)")) << text;
    EXPECT_TRUE(Has(text, "mechListMIC: none")) << text;
    // The two leading spaces are part of the check: the inner token's lines are indented below the
    // SPNEGO ones.
    EXPECT_TRUE(Has(text, "  service principal: HTTP/localhost")) << text;
}

TEST(SspiExplainToken, EveryTruncationAndDamageIsReadSafely) {
    CClient client;
    CNtlmRun run(client);
    for (const CBytes& whole :
         {client.Authenticate(run.m_Negotiate, run.m_Challenge), run.m_Challenge, KerberosApReq(true)}) {
        // Runs from the empty token to the whole one, both included. Explain also checks on the
        // way that the asked size and the written length agree.
        for (std::size_t size = 0; size <= whole.size(); ++size) {
            EXPECT_FALSE(Explain(CBytes(whole.begin(), whole.begin() + static_cast<long>(size))).empty());
        }
        // One byte at a time becomes 0xFF, so tags, lengths and offsets are hit in turn, with
        // lengths and offsets that can point far past the end.
        for (std::size_t at = 0; at < whole.size(); ++at) {
            CBytes damaged = whole;
            damaged[at] = 0xFF;
            EXPECT_FALSE(Explain(damaged).empty());
        }
    }
}

// The refusals share one status, SEC_E_LOGON_DENIED, so only the outcome text tells them apart.
// The change functions are plain pointers, so their lambdas cannot capture anything.
TEST(SspiAcceptOutcome, SaysWhyEachNtlmLogonEndedAsItDid) {
    struct CCase {
        const char* m_Name;
        void (*m_Change)(CClient&);
        SECURITY_STATUS m_Status;
        const char* m_Outcome;
    };
    const CCase cases[] = {
        {"right", [](CClient&) {}, SEC_E_OK, "accepted: Domain\\User (NTLMv2, MIC checked)\n"},
        {"wrong password", [](CClient& c) { c.m_Password = u"wrong"; }, SEC_E_LOGON_DENIED,
         "refused: wrong password (the NTLMv2 proof does not match this challenge)\n"},
        {"unknown user", [](CClient& c) { c.m_User = u"Nobody"; }, SEC_E_LOGON_DENIED, "refused: unknown user\n"},
        {"NTLMv1", [](CClient& c) { c.m_NtlmV1 = true; }, SEC_E_LOGON_DENIED,
         "refused: NTLMv1 (only NTLMv2 is accepted)\n"},
    };
    for (const CCase& test : cases) {
        // A client and a handshake of its own for each row, since a challenge can be answered
        // once.
        CClient client;
        test.m_Change(client);
        CNtlmRun run(client);
        EXPECT_EQ(Outcome(), "CHALLENGE sent; an AUTHENTICATE is expected next\n") << test.m_Name;
        CBytes authenticate = client.Authenticate(run.m_Negotiate, run.m_Challenge);
        EXPECT_EQ(run.Send(authenticate), test.m_Status) << test.m_Name;
        EXPECT_EQ(Outcome(), test.m_Outcome) << test.m_Name;
        // The same AUTHENTICATE again: its challenge is spent.
        EXPECT_NE(run.Send(authenticate), SEC_E_OK);
        // Holds for the refused rows as well: a wrong answer uses up the challenge just as a right
        // one does.
        EXPECT_EQ(Outcome(), "refused: replay (the challenge was already answered)\n") << test.m_Name;
    }

    CClient client;
    CNtlmRun run(client);
    CBytes authenticate = client.Authenticate(run.m_Negotiate, run.m_Challenge);
    // The MIC fills bytes 72 to 87 of an AUTHENTICATE. Flipping a bit always changes the byte,
    // where writing a fixed value might not, and the password proof stays right, so only the MIC
    // can fail.
    authenticate[72] ^= 0x01;  // inside the MIC
    EXPECT_EQ(run.Send(authenticate), SEC_E_LOGON_DENIED);
    EXPECT_EQ(Outcome(), "refused: MIC mismatch (the messages were altered)\n");
}

TEST(SspiAcceptOutcome, BelongsToTheCallingThreadAndItsLastCall) {
    CClient client;
    CNtlmRun run(client);
    std::string elsewhere = "unset";
    // A thread that has made no call has an empty outcome. The value "unset" would remain if the
    // query had not run, and the join makes the result readable here.
    std::thread([&elsewhere] { elsewhere = Outcome(); }).join();
    EXPECT_EQ(elsewhere, "");
    EXPECT_NE(Outcome(), "");
    // A call refused before any package sees its token leaves nothing behind.
    CtxtHandle stale{12345, 67890};
    CBytes reply;
    EXPECT_EQ(Step(run.m_Credentials, stale, true, client.Negotiate(), reply), SEC_E_INVALID_HANDLE);
    // The CHALLENGE outcome was still there before this call, so the refused call must have
    // cleared it.
    EXPECT_EQ(Outcome(), "");
}
