/*
 * Checks the helpers of the SSPI pages: taking a token out of an authorization header, dumping
 * token bytes, owning credential and context handles, and reporting an impersonation. The output
 * checks compare the exact text printed to stdout, gathered between two trace flushes. The handle
 * tests run real AcceptSecurityContext calls against tokens made by the NTLM test client, with a
 * CUserFile set up before NTLM credentials are acquired. The last test completes the negotiate,
 * challenge and authenticate exchange, because only then is there a client to name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "auth/Credentials.h"
#include "auth/ImpersonationReport.h"
#include "auth/SecHandle.h"
#include "auth/SspiPages.h"
#include "auth/TokenDump.h"
#include "server/Trace.h"
#include "support/NtlmTestClient.h"
#include "support/NtlmUserFile.h"

namespace {

// Flushes before the capture so that earlier traces stay out of the result, and again before
// reading it so that the action's own traces are in it. The parameter is a plain function pointer,
// so only lambdas that capture nothing can be passed.
std::string Captured(void (*action)()) {
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    action();
    (void)HTTPServer::FlushTraces();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ExtractAuthToken, Table) {
    struct CCase {
        const char* m_Header;
        const char* m_Scheme;
        bool m_Found;
        std::string m_Token;
    };
    // "TlRMTQ==" is base64 for "NTLM". The rows fix that the scheme matches in any case but only
    // as a whole word, that extra spaces, missing padding and characters outside the alphabet are
    // tolerated, and that "====" counts as a found but empty token, while a scheme followed by
    // nothing does not.
    const CCase cases[] = {
        {"", "NTLM", false, ""},
        {"NTLM", "NTLM", false, ""},
        {"NTLM ", "NTLM", false, ""},
        {"Basic dXNlcjpwYXNz", "NTLM", false, ""},
        {"NTLMX TlRMTQ==", "NTLM", false, ""},
        {"NTLM TlRMTQ==", "NTLM", true, "NTLM"},
        {"ntlm TlRMTQ==", "NTLM", true, "NTLM"},
        {"NEGOTIATE TlRMTQ==", "Negotiate", true, "NTLM"},
        {"NTLM    TlRMTQ", "NTLM", true, "NTLM"},
        {"NTLM Tl*RM\tTQ==", "NTLM", true, "NTLM"},
        {"NTLM ====", "NTLM", true, ""},
        {"Negotiate TlRMTQ==", "NTLM", false, ""},
    };
    for (const CCase& test : cases) {
        std::string token;
        EXPECT_EQ(Auth::ExtractAuthToken(test.m_Header, test.m_Scheme, token), test.m_Found) << test.m_Header;
        // When no token is found, the content of the output string is left open.
        if (test.m_Found) {
            EXPECT_EQ(token, test.m_Token) << test.m_Header;
        }
    }
}

TEST(DumpBuffer, NoBytesPrintNull) {
    EXPECT_EQ(Captured([] { EXPECT_TRUE(Auth::DumpBuffer(u"<NTLM IN ", nullptr, 0)); }),
              "<NTLM IN : Length:0,\n<NULL>\n");
    // Without a title the length line ends in a space after the comma; with one it does not.
    EXPECT_EQ(Captured([] { EXPECT_TRUE(Auth::DumpBuffer(nullptr, nullptr, 0)); }), "Length:0, \n<NULL>\n");
}

TEST(DumpBuffer, BytesAreDumpedWithOffsetsHexAndText) {
    std::string out = Captured([] {
        // The literal holds 8 + 9 = 17 bytes before its terminator, one more than a 16-byte row,
        // so a second row at offset 0010 must appear.
        const char bytes[] = "NTLMSSP\0\x01\x02\x03\x04\x05\x06\x07\x08\x09";
        EXPECT_TRUE(Auth::DumpBuffer(u"<NTLM OUT ", bytes, 17));
    });
    EXPECT_EQ(out.rfind("<NTLM OUT : Length:17,\n", 0), 0u) << out;
    EXPECT_THAT(out, testing::HasSubstr("4e 54 4c 4d"));
    EXPECT_THAT(out, testing::HasSubstr("NTLMSSP"));
    EXPECT_THAT(out, testing::HasSubstr("0010"));
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
}

TEST(DumpBuffer, TheStartOfATokenGivesItsWholeLengthAndCountsTheRest) {
    // Static, because the lambdas given to Captured cannot capture a local.
    static const std::string token(40000, 'N');
    std::string out = Captured([] { EXPECT_TRUE(Auth::DumpBufferStart(u"<NTLM IN ", token.data(), 40000, 1024)); });
    EXPECT_EQ(out.rfind("<NTLM IN : Length:40000,\n", 0), 0u) << out;
    // 1024 bytes make 64 rows of 16, so the last row starts at 1008 (03f0) and 0400 must not
    // appear. The rest is 40000 - 1024 = 38976.
    EXPECT_THAT(out, testing::HasSubstr("03f0"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("0400")));
    EXPECT_THAT(out, testing::EndsWith("\n... 38976 more bytes not shown\n"));
    EXPECT_LT(out.size(), 6000u);
    // All of a short token is shown, with nothing added.
    std::string whole = Captured([] { EXPECT_TRUE(Auth::DumpBufferStart(u"<NTLM IN ", token.data(), 17, 1024)); });
    EXPECT_EQ(whole, Captured([] { EXPECT_TRUE(Auth::DumpBuffer(u"<NTLM IN ", token.data(), 17)); }));
}

TEST(DumpBuffer, AHeaderIsCutToItsStart) {
    EXPECT_EQ(Auth::HeaderStart("NTLM abc", 8), "NTLM abc");
    EXPECT_EQ(Auth::HeaderStart("NTLM abcdef", 8), "NTLM abc... (3 more characters not shown)");
    // The limit counts characters before escaping: the newline and \x01 are one each, so "c" is
    // the eighth and "def" is left over. The literal is split because "cdef" would otherwise be
    // read as part of the hex escape.
    EXPECT_EQ(Auth::HeaderStart("NTLM \n\x01"
                                "cdef",
                                8),
              "NTLM \\x0A\\x01c... (3 more characters not shown)");
}

TEST(CSecHandle, AnEmptyHandleDeletesNothingAndAFullOneItsContext) {
    { Auth::CSecHandle empty; }
    CUserFile file("Domain:User:Password\n");
    Auth::CCredHandle credentials;
    credentials.Acquire(u"NTLM");
    ASSERT_EQ(credentials.m_Status, SEC_E_OK);
    NtlmTest::CClient client;
    NtlmTest::CBytes negotiate = client.Negotiate();
    NtlmTest::CBytes reply(credentials.m_MaxToken);
    SecBuffer in{static_cast<ULONG>(negotiate.size()), SECBUFFER_TOKEN, negotiate.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    SecBuffer out{credentials.m_MaxToken, SECBUFFER_TOKEN, reply.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    CtxtHandle copy{};
    {
        Auth::CSecHandle context;
        ULONG attributes = 0;
        ASSERT_EQ(AcceptSecurityContext(&credentials.m_Handle, nullptr, &inDesc, 0, SECURITY_NETWORK_DREP,
                                        &context.m_Handle, &outDesc, &attributes, nullptr),
                  SEC_I_CONTINUE_NEEDED);
        // The copy outlives the owner, so the invalid-handle result below shows that the
        // destructor has already deleted the context.
        copy = context.m_Handle;
    }
    EXPECT_EQ(DeleteSecurityContext(&copy), SEC_E_INVALID_HANDLE);
}

TEST(CCredHandle, NegotiateIsAcquiredEvenWhenNtlmFails) {
    ::unsetenv("NTLM_USER_FILE");
    Auth::CCredHandle ntlm;
    Auth::CCredHandle negotiate;
    ntlm.Acquire(u"NTLM");
    negotiate.Acquire(u"Negotiate");
    EXPECT_NE(ntlm.m_Status, SEC_E_OK);
    EXPECT_EQ(ntlm.m_MaxToken, 0u);
    // The OR is zero only if both halves of the handle are.
    EXPECT_EQ(ntlm.m_Handle.dwLower | ntlm.m_Handle.dwUpper, 0u);
    EXPECT_EQ(negotiate.m_Status, SEC_E_OK);
    EXPECT_EQ(negotiate.m_MaxToken, 48000u);
}

TEST(CCredHandle, BothPackagesWithAUserFile) {
    CUserFile file("Domain:User:Password\n");
    Auth::CCredHandle ntlm;
    Auth::CCredHandle negotiate;
    ntlm.Acquire(u"NTLM");
    negotiate.Acquire(u"Negotiate");
    EXPECT_EQ(ntlm.m_Status, SEC_E_OK);
    EXPECT_EQ(ntlm.m_MaxToken, 48000u);
    EXPECT_EQ(negotiate.m_Status, SEC_E_OK);
    EXPECT_EQ(negotiate.m_MaxToken, 48000u);
    Auth::CCredHandle unknown;
    unknown.Acquire(u"Kerberos");
    EXPECT_EQ(unknown.m_Status, SEC_E_SECPKG_NOT_FOUND);
}

TEST(ReportImpersonation, AFailedImpersonationPrintsTwoLines) {
    std::string out = Captured([] {
        Auth::CSecHandle nothing;
        Auth::ReportImpersonation(nothing);
    });
    // -2146893055 is 0x80090301, SEC_E_INVALID_HANDLE, printed as a signed number.
    EXPECT_THAT(out, testing::MatchesRegex("Account under which the HTTP server is running: [^\n]+\n"
                                           "Failed to impersonate client security context, Error:-2146893055\n"));
}

TEST(ReportImpersonation, ACompletedHandshakeNamesTheClient) {
    CUserFile file("Domain:User:Password\n");
    Auth::CCredHandle credentials;
    credentials.Acquire(u"NTLM");
    ASSERT_EQ(credentials.m_Status, SEC_E_OK);
    NtlmTest::CClient client;
    Auth::CSecHandle context;
    NtlmTest::CBytes negotiate = client.Negotiate();
    NtlmTest::CBytes challenge(credentials.m_MaxToken);
    // Runs one leg of the handshake. The reply's size on entry is the capacity offered, and
    // afterwards it is cut to the bytes written, so callers must size it first. The first leg
    // passes no existing context; the second continues the one the first stored.
    auto step = [&](NtlmTest::CBytes token, bool existing, NtlmTest::CBytes& reply) {
        SecBuffer in{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, token.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
        SecBuffer out{static_cast<ULONG>(reply.size()), SECBUFFER_TOKEN, reply.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        SECURITY_STATUS status =
            AcceptSecurityContext(&credentials.m_Handle, existing ? &context.m_Handle : nullptr, &inDesc, 0,
                                  SECURITY_NETWORK_DREP, &context.m_Handle, &outDesc, &attributes, nullptr);
        reply.resize(out.cbBuffer);
        return status;
    };
    ASSERT_EQ(step(negotiate, false, challenge), SEC_I_CONTINUE_NEEDED);
    NtlmTest::CBytes last(credentials.m_MaxToken);
    ASSERT_EQ(step(client.Authenticate(negotiate, challenge), true, last), SEC_E_OK);

    (void)HTTPServer::FlushTraces();
    // Captured is not usable here, since the action needs the local context.
    testing::internal::CaptureStdout();
    Auth::ReportImpersonation(context);
    (void)HTTPServer::FlushTraces();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::MatchesRegex("Account under which the HTTP server is running: [^\n]+\n"
                                           "Impersonated client name is: User\n"));
}
