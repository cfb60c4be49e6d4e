/*
 * Drives the security interface as a server does: it acquires inbound credentials, feeds a
 * client's tokens to AcceptSecurityContext until the logon ends, then impersonates, reverts and
 * deletes the context. CClient plays the other side, CCredentials owns a credentials handle, Step
 * makes one call and Handshake chains the two that NTLM needs. NTLM credentials need the user file
 * in place first, and the context handle from the first step must go into the second. The tests
 * read the current user name to see whose identity a thread carries.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sspi.h"
#include "platform/sspi/NtlmCrypto.h"
#include "support/NtlmTestClient.h"
#include "support/NtlmUserFile.h"

using NtlmTest::CBytes;
using NtlmTest::CClient;

namespace {

// The size counts the terminator, both when asked for and on success, so the last unit is cut off:
// "User" comes back as 5 and is resized to 4.
std::u16string CurrentUserName() {
    DWORD size = 0;
    EXPECT_FALSE(GetUserNameW(nullptr, &size));
    std::u16string name(size, u'\0');
    EXPECT_TRUE(GetUserNameW(name.data(), &size));
    name.resize(size - 1);
    return name;
}

// Keeps the status instead of asserting it, so a test can expect a refusal. m_Handle must stay
// declared before m_Status: members are initialised in that order, and the call that sets the
// status also fills the handle. Do not copy it, because both copies would free the same handle.
struct CCredentials {
    CredHandle m_Handle{};
    SECURITY_STATUS m_Status;
    explicit CCredentials(const char16_t* package)
        : m_Status(AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                             &m_Handle, nullptr)) {}
    ~CCredentials() {
        if (m_Status == SEC_E_OK) FreeCredentialsHandle(&m_Handle);
    }
};

// One call as the pages make it: one token in, an output buffer of cbMaxToken.
SECURITY_STATUS Step(CredHandle& credentials, CtxtHandle& context, bool existing, const CBytes& token, CBytes& reply,
                     ULONG outputSize = 48000) {
    // The input buffer points into the token, so reply must be another vector: it is refilled
    // before the call reads the token.
    SecBuffer in{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(token.data())};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    reply.assign(outputSize, 0);
    SecBuffer out{outputSize, SECBUFFER_TOKEN, reply.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    SECURITY_STATUS status = AcceptSecurityContext(&credentials, existing ? &context : nullptr, &inDesc, 0,
                                                   SECURITY_NETWORK_DREP, &context, &outDesc, &attributes, nullptr);
    // After the call cbBuffer holds the number of bytes used, so a step without an answer leaves
    // reply empty.
    reply.resize(out.cbBuffer);
    return status;
}

// NEGOTIATE, CHALLENGE, AUTHENTICATE through the public interface.
SECURITY_STATUS Handshake(CredHandle& credentials, CtxtHandle& context, const CClient& client) {
    // The AUTHENTICATE is computed from these very NEGOTIATE and CHALLENGE bytes, because its MIC
    // covers both messages. The returned status is that of the step that ended the handshake,
    // which may be the first.
    CBytes negotiate = client.Negotiate();
    CBytes challenge, last;
    SECURITY_STATUS status = Step(credentials, context, false, negotiate, challenge);
    if (status != SEC_I_CONTINUE_NEEDED) return status;
    return Step(credentials, context, true, client.Authenticate(negotiate, challenge), last);
}

}  // namespace

TEST(SspiPackages, BothPackagesReportTheirLargestToken) {
    // The lower-case name checks that packages are found without regard to case.
    for (const char16_t* name : {u"NTLM", u"Negotiate", u"negotiate"}) {
        PSecPkgInfoW info = nullptr;
        ASSERT_EQ(QuerySecurityPackageInfoW(name, &info), SEC_E_OK);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->cbMaxToken, 48000u);
        EXPECT_TRUE(Platform::SspiText::EqualNoCase(info->Name, name));
        // The description is allocated by the query and belongs to the caller, who gives it back
        // here.
        EXPECT_EQ(FreeContextBuffer(info), SEC_E_OK);
    }
    PSecPkgInfoW info = nullptr;
    // Kerberos is not a package of its own here, only a mechanism inside Negotiate. The pointer
    // must stay null on failure.
    EXPECT_EQ(QuerySecurityPackageInfoW(u"Kerberos", &info), SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(info, nullptr);
}

TEST(SspiCredentials, NtlmNeedsAUsableUserFile) {
    ::unsetenv("NTLM_USER_FILE");
    EXPECT_EQ(CCredentials(u"NTLM").m_Status, SEC_E_NO_CREDENTIALS);
    {
        // A file with nothing but a comment line names no user and counts the same as no file at
        // all. The inner scope removes it before the next file is made.
        CUserFile file("# nobody\n");
        EXPECT_EQ(CCredentials(u"NTLM").m_Status, SEC_E_NO_CREDENTIALS);
    }
    CUserFile file("Domain:User:Password\n");
    CCredentials credentials(u"NTLM");
    EXPECT_EQ(credentials.m_Status, SEC_E_OK);
    EXPECT_TRUE(credentials.m_Handle.dwLower != 0 || credentials.m_Handle.dwUpper != 0);
}

TEST(SspiCredentials, NegotiateIsAcquiredWithoutAnyKeyOrUser) {
    ::unsetenv("NTLM_USER_FILE");
    // Unlike NTLM, Negotiate gives credentials with no user file set: a missing user is not an
    // error at this point.
    EXPECT_EQ(CCredentials(u"Negotiate").m_Status, SEC_E_OK);
}

TEST(SspiCredentials, OnlyPlainInboundCredentials) {
    CredHandle handle{};
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"Bogus", SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                        &handle, nullptr),
              SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                        &handle, nullptr),
              SEC_E_UNSUPPORTED_FUNCTION);
    // A failed acquisition leaves the handle at zero, and a zero handle is not accepted for
    // freeing either.
    EXPECT_EQ(handle.dwLower, 0u);
    EXPECT_EQ(handle.dwUpper, 0u);
    EXPECT_EQ(FreeCredentialsHandle(&handle), SEC_E_INVALID_HANDLE);
}

TEST(SspiContext, NtlmHandshakeAndImpersonation) {
    CUserFile file("Domain:User:Password\n");
    CCredentials credentials(u"NTLM");
    ASSERT_EQ(credentials.m_Status, SEC_E_OK);
    CClient client;
    CBytes negotiate = client.Negotiate();
    CtxtHandle context{};
    CBytes challenge;
    ASSERT_EQ(Step(credentials.m_Handle, context, false, negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    EXPECT_TRUE(context.dwLower != 0 || context.dwUpper != 0);
    // 56 bytes is the fixed part of a CHALLENGE with its version field; names and target info come
    // after it.
    ASSERT_GE(challenge.size(), 56u);
    // The context exists after the first step, but no user is known until the AUTHENTICATE has
    // been accepted.
    EXPECT_EQ(ImpersonateSecurityContext(&context), SEC_E_NO_IMPERSONATION);

    // The second step must keep the handle, since the caller may have stored it between two
    // requests.
    CtxtHandle before = context;
    CBytes last;
    ASSERT_EQ(Step(credentials.m_Handle, context, true, client.Authenticate(negotiate, challenge), last), SEC_E_OK);
    EXPECT_TRUE(last.empty());
    EXPECT_EQ(context.dwLower, before.dwLower);
    EXPECT_EQ(CompleteAuthToken(&context, nullptr), SEC_E_OK);

    // Read before impersonating, as the value that the other thread and the later reverts are
    // compared with.
    std::u16string process = CurrentUserName();
    ASSERT_EQ(ImpersonateSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(CurrentUserName(), u"User");
    std::u16string elsewhere;
    // Impersonation belongs to the calling thread, so a thread started meanwhile still runs as the
    // process user.
    std::thread([&elsewhere] { elsewhere = CurrentUserName(); }).join();
    EXPECT_EQ(elsewhere, process);
    EXPECT_EQ(RevertSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(CurrentUserName(), process);

    // A context deleted while its thread impersonates: reverting still ends it.
    ASSERT_EQ(ImpersonateSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
    // The status reports that the context is gone, yet the call has to take the identity off the
    // thread.
    EXPECT_EQ(RevertSecurityContext(&context), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(CurrentUserName(), process);
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(ImpersonateSecurityContext(&context), SEC_E_INVALID_HANDLE);
}

TEST(SspiContext, FailuresReturnNoContext) {
    CUserFile file("Domain:User:Password\n");
    CCredentials credentials(u"NTLM");
    CtxtHandle context{};
    CBytes reply;
    EXPECT_EQ(Step(credentials.m_Handle, context, false, CBytes{'x', 'y'}, reply), SEC_E_INVALID_TOKEN);
    // A failed first step leaves the handle at zero, so the caller has nothing to delete.
    EXPECT_EQ(context.dwLower, 0u);
    EXPECT_EQ(context.dwUpper, 0u);
    CClient client;
    // The CHALLENGE does not fit a small buffer.
    EXPECT_EQ(Step(credentials.m_Handle, context, false, client.Negotiate(), reply, 16), SEC_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(context.dwLower, 0u);
    CredHandle none{};
    EXPECT_EQ(Step(none, context, false, client.Negotiate(), reply), SEC_E_INVALID_HANDLE);
    CtxtHandle stale{12345, 1};
    EXPECT_EQ(Step(credentials.m_Handle, stale, true, client.Negotiate(), reply), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(CompleteAuthToken(&stale, nullptr), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(RevertSecurityContext(&stale), SEC_E_INVALID_HANDLE);

    client.m_Password = u"wrong";
    EXPECT_EQ(Handshake(credentials.m_Handle, context, client), SEC_E_LOGON_DENIED);
    // A refusal at the second step is different: the first step had already made the context, and
    // the caller still has to delete it.
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
}

TEST(SspiContext, ContextsOutliveTheirCredentials) {
    CUserFile file("Domain:User:Password\n");
    auto credentials = std::make_unique<CCredentials>(u"NTLM");
    CClient client;
    CBytes negotiate = client.Negotiate();
    CtxtHandle context{};
    CBytes challenge, last;
    ASSERT_EQ(Step(credentials->m_Handle, context, false, negotiate, challenge), SEC_I_CONTINUE_NEEDED);
    // Copied out first, because the reset below runs the destructor, which frees the credentials.
    CredHandle freed = credentials->m_Handle;
    credentials.reset();
    // Only the existing context counts in a continued step: the credentials handle passed with it
    // is already freed.
    EXPECT_EQ(Step(freed, context, true, client.Authenticate(negotiate, challenge), last), SEC_E_OK);
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
}

// A client may send raw NTLM messages under Negotiate without wrapping them in SPNEGO, and the
// same two steps complete the logon.
TEST(SspiContext, NegotiateTakesABareNtlmHandshake) {
    CUserFile file("Domain:User:Password\n");
    CCredentials credentials(u"Negotiate");
    ASSERT_EQ(credentials.m_Status, SEC_E_OK);
    CtxtHandle context{};
    ASSERT_EQ(Handshake(credentials.m_Handle, context, CClient{}), SEC_E_OK);
    ASSERT_EQ(ImpersonateSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(CurrentUserName(), u"User");
    EXPECT_EQ(RevertSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
}

TEST(SspiContext, NegotiateTakesNtlmInSpnego) {
    // As curl sends it without a Kerberos ticket: NTLM alone, the NEGOTIATE
    // inside, then the AUTHENTICATE with a mechListMIC.
    CUserFile file("Domain:User:Password\n");
    CCredentials credentials(u"Negotiate");
    ASSERT_EQ(credentials.m_Status, SEC_E_OK);
    CClient client;
    CBytes negotiate = client.Negotiate(40);
    // Kept in a variable because the MIC below is computed over exactly the bytes sent in the
    // first token.
    CBytes mechTypes = NtlmTest::MechTypes({NtlmTest::kNtlmOid});
    CtxtHandle context{};
    CBytes reply, last;
    ASSERT_EQ(Step(credentials.m_Handle, context, false, NtlmTest::SpnegoInit(mechTypes, negotiate), reply),
              SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(ImpersonateSecurityContext(&context), SEC_E_NO_IMPERSONATION);
    // Field 2 of a NegTokenResp is the response token, an octet string that holds the CHALLENGE.
    CBytes challenge = NtlmTest::Octets(NtlmTest::RespFields(reply)[2]);
    ASSERT_GE(challenge.size(), 56u);
    NtlmTest::CKey exported{};
    CBytes authenticate = client.Authenticate(negotiate, challenge, &exported);
    // The key is the session key that Authenticate has just handed out, so this must follow it.
    // Offset 60 is where an AUTHENTICATE keeps its negotiated flags.
    CBytes mic = NtlmTest::MechListMic(exported, NtlmTest::Get32(authenticate, 60),
                                       Platform::Ntlm::EDirection::ClientToServer, mechTypes);
    ASSERT_EQ(Step(credentials.m_Handle, context, true, NtlmTest::SpnegoResp(authenticate, mic), last), SEC_E_OK);
    // Bare NTLM ends without a reply, but here the client still needs the closing SPNEGO answer.
    EXPECT_FALSE(last.empty());
    ASSERT_EQ(ImpersonateSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(CurrentUserName(), u"User");
    EXPECT_EQ(RevertSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
}

namespace {

// A SECBUFFER_CHANNEL_BINDINGS buffer as the pages pass it: the header and
// the application data after it (empty for a connection without TLS).
CBytes BindingsBuffer(const std::string& applicationData) {
    SEC_CHANNEL_BINDINGS header{};
    header.cbApplicationDataLength = static_cast<ULONG>(applicationData.size());
    // The offset counts from the start of the buffer, so the data begins right behind the header.
    // The address fields stay zero.
    header.dwApplicationDataOffset = sizeof header;
    CBytes buffer(sizeof header + applicationData.size());
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + sizeof header, applicationData.data(), applicationData.size());
    return buffer;
}

// MsvAvChannelBindings for this application data: the MD5 of the bindings
// with no addresses.
CBytes BindingHash(const std::string& applicationData) {
    // Four zero 32-bit fields for the two absent addresses, then the data length at byte 16, low
    // byte first. Only that low byte is set, so the data must be shorter than 256 bytes: the 53
    // bytes of the test's binding give 0x35.
    CBytes header(20, 0);
    header[16] = static_cast<std::uint8_t>(applicationData.size());
    Platform::Ntlm::CKey hash{};
    EXPECT_TRUE(Platform::Ntlm::Md5(
        {std::span<const std::uint8_t>(header),
         std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(applicationData.data()),
                                       applicationData.size())},
        hash));
    return CBytes(hash.begin(), hash.end());
}

}  // namespace

TEST(SspiContext, ABindingForTlsIsRefusedWithoutTlsAndOneCanBeRequiredOnTls) {
    CUserFile file("Domain:User:Password\n");
    const std::string tls = "tls-server-end-point:" + std::string(32, 'A');
    const std::string other = "tls-server-end-point:" + std::string(32, 'B');
    struct CCase {
        const char* m_Name;
        std::optional<std::string> m_Connection;  // the page's buffer: none, "" (no TLS) or TLS
        ULONG m_Requirements;
        CBytes m_ClientSends;
        SECURITY_STATUS m_Status;
    };
    // Sixteen zero bytes count as no binding, so they pass unless one is required on TLS. The hash
    // of empty bindings is an MD5 value and not zero, so without TLS it is refused like any other.
    // With no buffer at all the server has nothing to compare with and lets the client's binding
    // pass.
    const CCase cases[] = {
        {"no TLS, no binding", std::string(), 0, {}, SEC_E_OK},
        {"no TLS, zeros", std::string(), 0, CBytes(16, 0), SEC_E_OK},
        {"no TLS, a TLS binding", std::string(), 0, BindingHash(tls), SEC_E_BAD_BINDINGS},
        {"no TLS, the hash of empty bindings", std::string(), 0, BindingHash(""), SEC_E_BAD_BINDINGS},
        {"no TLS, required asks nothing", std::string(), ASC_REQ_PROXY_BINDINGS, {}, SEC_E_OK},
        {"TLS, matched", tls, 0, BindingHash(tls), SEC_E_OK},
        {"TLS, another", tls, 0, BindingHash(other), SEC_E_BAD_BINDINGS},
        {"TLS, none", tls, 0, {}, SEC_E_OK},
        {"TLS, required, matched", tls, ASC_REQ_PROXY_BINDINGS, BindingHash(tls), SEC_E_OK},
        {"TLS, required, none", tls, ASC_REQ_PROXY_BINDINGS, {}, SEC_E_BAD_BINDINGS},
        {"TLS, required, zeros", tls, ASC_REQ_PROXY_BINDINGS, CBytes(16, 0), SEC_E_BAD_BINDINGS},
        {"no buffer, a TLS binding", std::nullopt, 0, BindingHash(tls), SEC_E_OK},
    };
    for (const char16_t* package : {u"NTLM", u"Negotiate"}) {
        CCredentials credentials(package);
        ASSERT_EQ(credentials.m_Status, SEC_E_OK);
        for (const CCase& test : cases) {
            CClient client;
            client.m_ChannelBindings = test.m_ClientSends;
            // Must outlive both calls below, because the lambda points its second input buffer
            // into this vector.
            CBytes bindings = test.m_Connection ? BindingsBuffer(*test.m_Connection) : CBytes{};
            // Stands in for Step, which can pass neither a second input buffer nor requirements.
            auto step = [&](CtxtHandle& context, bool existing, const CBytes& token, CBytes& reply) {
                SecBuffer in[2] = {
                    {static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(token.data())},
                    {static_cast<ULONG>(bindings.size()), SECBUFFER_CHANNEL_BINDINGS, bindings.data()}};
                // A count of 1 hides the second entry, so "no buffer" differs from a buffer with
                // no data in it.
                SecBufferDesc inDesc{SECBUFFER_VERSION, test.m_Connection ? 2u : 1u, in};
                reply.assign(48000, 0);
                SecBuffer out{48000, SECBUFFER_TOKEN, reply.data()};
                SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
                ULONG attributes = 0;
                SECURITY_STATUS status = AcceptSecurityContext(&credentials.m_Handle, existing ? &context : nullptr,
                                                               &inDesc, test.m_Requirements, SECURITY_NETWORK_DREP,
                                                               &context, &outDesc, &attributes, nullptr);
                reply.resize(out.cbBuffer);
                return status;
            };
            CtxtHandle context{};
            CBytes negotiate = client.Negotiate();
            CBytes challenge, last;
            // The first step succeeds in each row: the binding travels in the AUTHENTICATE, so
            // only the second step can judge it.
            ASSERT_EQ(step(context, false, negotiate, challenge), SEC_I_CONTINUE_NEEDED) << test.m_Name;
            EXPECT_EQ(step(context, true, client.Authenticate(negotiate, challenge), last), test.m_Status)
                << test.m_Name;
            EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
        }
    }
}

TEST(SspiContext, NegotiateRefusesGarbage) {
    CCredentials credentials(u"Negotiate");
    ASSERT_EQ(credentials.m_Status, SEC_E_OK);
    // The first token has the GSSAPI tag and matching lengths but names no known mechanism; the
    // second is plain text.
    for (const CBytes& token : {CBytes{0x60, 0x03, 0x06, 0x01, 0x00}, CBytes{'h', 'e', 'l', 'l', 'o'}}) {
        CtxtHandle context{};
        CBytes reply;
        SECURITY_STATUS status = Step(credentials.m_Handle, context, false, token, reply);
        // The exact error is left open; what matters is that the logon neither succeeds nor goes
        // on.
        EXPECT_NE(status, SEC_E_OK);
        EXPECT_NE(status, SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(context.dwLower, 0u);
    }
}

// Eight threads share one credentials handle, four of them for each user, so a mixed-up challenge
// or identity would show as a failed logon or the wrong name.
TEST(SspiContext, ConcurrentHandshakesStayApart) {
    CUserFile file("Domain:User:Password\nDomain:Other:Secret\n");
    CCredentials credentials(u"NTLM");
    ASSERT_EQ(credentials.m_Status, SEC_E_OK);
    std::vector<std::thread> threads;
    // -1 stays when the handshake failed, 0 means the wrong user and 1 the right one. Each thread
    // writes its own element and the vector keeps its size, so no lock is needed.
    std::vector<int> results(8, -1);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&credentials, &results, i] {
            CClient client;
            if (i % 2 == 1) {
                client.m_User = u"Other";
                client.m_Password = u"Secret";
            }
            CtxtHandle context{};
            if (Handshake(credentials.m_Handle, context, client) != SEC_E_OK) return;
            ImpersonateSecurityContext(&context);
            // Compared before the revert, while this thread still carries the client's identity.
            results[static_cast<std::size_t>(i)] = CurrentUserName() == client.m_User ? 1 : 0;
            RevertSecurityContext(&context);
            DeleteSecurityContext(&context);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(results, std::vector<int>(8, 1));
}

TEST(SspiIdentity, GetUserNameWReportsTheSizeItNeeds) {
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(GetUserNameW(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, 1u);
    std::u16string small(size - 1, u'x');
    // One unit short, so only the terminator is missing. The call must refuse and put the full
    // size back.
    DWORD smaller = size - 1;
    EXPECT_FALSE(GetUserNameW(small.data(), &smaller));
    EXPECT_EQ(smaller, size);
    std::u16string name(size, u'x');
    DWORD exact = size;
    EXPECT_TRUE(GetUserNameW(name.data(), &exact));
    // On success the size still counts the terminator, unlike the token explanations, which report
    // the length without it.
    EXPECT_EQ(exact, size);
    EXPECT_EQ(name[size - 1], u'\0');
    // Without a place for the size the call fails, even though a buffer is given.
    EXPECT_FALSE(GetUserNameW(name.data(), nullptr));
}
