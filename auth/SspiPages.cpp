// The NTLM and Negotiate pages: one procedure, told apart by the package name,
// which is also their scheme name and the word in their traces and page text.
#include "auth/SspiPages.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth/ImpersonationReport.h"
#include "auth/SecHandle.h"
#include "auth/SspiExplain.h"
#include "auth/TokenDump.h"
#include "platform/TickCount.h"
#include "protocol/AsciiText.h"
#include "protocol/Base64.h"
#include "protocol/HeaderTokens.h"
#include "server/Reply.h"
#include "server/RequestHeaders.h"
#include "server/Trace.h"
#include "server/TraceText.h"

namespace Auth {

using HTTPServer::Trace;

namespace {

constexpr char kSessionCookie[] = "SSPISID";
constexpr auto kClearedCookie = HTTPServer::ExpiredCookie("SSPISID");

// The first token of a handshake that goes on is kept with its context until
// the client's next leg, so its size is bounded. An NTLM NEGOTIATE (bare, as
// the NTLM scheme always sends it) carries flags and two short names, some
// tens of bytes. Any other first token that goes on is a SPNEGO offer, which
// may carry a Kerberos ticket when the package asks for a second leg; the
// bound leaves room for one with a large authorisation record. A first token
// that completes at once is never kept and not limited.
constexpr std::size_t kMaxNtlmNegotiateBytes = 2048;
constexpr std::size_t kMaxFirstLegTokenBytes = 16384;

bool IsNtlmMessage(const std::string& token) {
    static constexpr char kSignature[] = "NTLMSSP";  // with its NUL: 8 bytes
    return token.size() >= sizeof kSignature && token.compare(0, sizeof kSignature, kSignature, sizeof kSignature) == 0;
}

bool FirstLegTooLarge(const std::string& token) {
    return token.size() > (IsNtlmMessage(token) ? kMaxNtlmNegotiateBytes : kMaxFirstLegTokenBytes);
}

struct CSspiPage {
    const char* m_Scheme;  // scheme, package name and the word in the traces
    const char16_t* m_InLabel;
    const char16_t* m_OutLabel;
};

constexpr CSspiPage kNtlmPage = {"NTLM", u"<NTLM IN ", u"<NTLM OUT "};
constexpr CSspiPage kNegotiatePage = {"Negotiate", u"<Negotiate IN ", u"<Negotiate OUT "};

// A handshake of more than one leg authenticates the connection it runs on,
// and an HTTP/2 connection carries other requests too: the layer does not
// send this 401 on the stream but resets it, and the client starts over on
// HTTP/1.1. A bare Negotiate challenge is sent: a Kerberos answer has no
// second leg.
void TraceHttp11Retry(const std::string& scheme, const HTTP_REQUEST* request) {
    if ((request->Flags & HTTP_REQUEST_FLAG_HTTP2) == 0) return;
    Trace(
        "{} authenticates the connection, not the request, and HTTP/2 multiplexes requests on one connection: "
        "the stream is reset with HTTP_1_1_REQUIRED, and the client retries the login over HTTP/1.1\n",
        scheme);
}

ULONG SendInternalError(HANDLE queue, const HTTP_REQUEST* request) {
    return static_cast<ULONG>(HTTPServer::SendInternalError(queue, request->RequestId));
}

ULONG OnSspi(const CSspiPage& page, HANDLE queue, const HTTP_REQUEST* request, CCredHandle& credentials,
             CSessionCache& sessions) {
    const std::string scheme = page.m_Scheme;
    sessions.SweepSessions();

    std::string authorization = HTTPServer::KnownHeaderValue(request, HttpHeaderAuthorization);
    std::string input;
    if (!ExtractAuthToken(authorization, page.m_Scheme, input)) {
        ExplainSspiNoToken(page.m_Scheme, authorization);
        Trace("Returning 401 {} Unauthorized response\n", scheme);
        HTTP_RESPONSE response{};
        HTTPServer::SetKnownHeader(response, HttpHeaderWwwAuthenticate, page.m_Scheme);
        Trace("Returning Www-Authenticate header of {}\n", scheme);
        if (scheme == "NTLM") TraceHttp11Retry(scheme, request);
        return static_cast<ULONG>(HTTPServer::SendStatus(queue, response, request->RequestId, 401, "Unauthorized"));
    }
    const bool oversized = input.size() > kOversizedTokenBytes;
    Trace("Authorization header: {}\n",
          oversized ? HeaderStart(authorization, kShownHeaderCharacters) : HTTPServer::PrintableText(authorization));

    if (credentials.m_Status != SEC_E_OK) return SendInternalError(queue, request);

    std::vector<BYTE> output(credentials.m_MaxToken, 0);
    // On https the handshake is bound to its TLS connection (extended
    // protection): the layer hands over the channel binding ready to pass on.
    // Without TLS the package is told there is no channel, and refuses a
    // binding made for one: a relayed login must not pass through the http
    // port when the https port would refuse it.
    static SEC_CHANNEL_BINDINGS s_NoChannel{0, 0, 0, 0, 0, 0, 0, sizeof(SEC_CHANNEL_BINDINGS)};
    const bool tls = request->pSslInfo != nullptr;
    SecBuffer inBuffers[2] = {{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()},
                              {sizeof s_NoChannel, SECBUFFER_CHANNEL_BINDINGS, &s_NoChannel}};
    ULONG inCount = tls ? 1 : 2;
    ULONG requirements = 0;
    for (USHORT i = 0; i < request->RequestInfoCount; ++i) {
        const HTTP_REQUEST_INFO& info = request->pRequestInfo[i];
        if (info.InfoType != HttpRequestInfoTypeChannelBind || info.pInfo == nullptr) continue;
        const auto* bind = static_cast<const HTTP_REQUEST_CHANNEL_BIND_STATUS*>(info.pInfo);
        inBuffers[1].cbBuffer = bind->ChannelTokenSize;
        inBuffers[1].pvBuffer = bind->ChannelToken;
        inCount = 2;
        if (ChannelBindingRequired()) requirements = ASC_REQ_PROXY_BINDINGS;
    }
    SecBufferDesc inDesc{SECBUFFER_VERSION, inCount, inBuffers};
    SecBuffer outBuffer{credentials.m_MaxToken, SECBUFFER_TOKEN, output.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};

    std::string sessionId;
    std::shared_ptr<CSecHandle> context;
    std::string cookies = HTTPServer::KnownHeaderValue(request, HttpHeaderCookie);
    bool located = false;
    if (Protocol::FindCookie(cookies, kSessionCookie, sessionId)) {
        if (std::shared_ptr<CSession> session = sessions.FindSession(sessionId)) {
            located = true;
            context = session->m_SecHandle;
        }
    }
    const bool existing = context != nullptr;
    if (!existing) context = std::make_shared<CSecHandle>();

    ULONG attributes = 0;
    SECURITY_STATUS status =
        AcceptSecurityContext(&credentials.m_Handle, existing ? &context->m_Handle : nullptr, &inDesc, requirements,
                              SECURITY_NETWORK_DREP, &context->m_Handle, &outDesc, &attributes, nullptr);
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
        status = CompleteAuthToken(&context->m_Handle, &outDesc);
    }
    const bool failed = status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED;
    const bool firstLegTooLarge = status == SEC_I_CONTINUE_NEEDED && !existing && FirstLegTooLarge(input);
    // The token is traced once its fate is known, in the order of the steps:
    // a refused or oversized one by its first bytes alone.
    const auto inLength = static_cast<ULONG>(input.size());
    DumpBufferStart(page.m_InLabel, input.data(), inLength,
                    failed || firstLegTooLarge || oversized ? kShownTokenBytes : inLength);
    ExplainSspiToken(input.data(), inLength);
    if (located) Trace("Located session from cookie of {}\n", sessionId);
    ExplainSspiOutcome();
    // Over https the trace says whether the login was bound to its connection;
    // without TLS only a refusal is told.
    if (const char* note = ChannelBindingNote(); *note != '\0') Trace("Channel binding: {}\n", note);
    if (failed) {
        ExplainSspiRefusal();
        return SendInternalError(queue, request);
    }
    if (firstLegTooLarge) {
        ExplainSspiFirstLegTooLarge(input.size(),
                                    IsNtlmMessage(input) ? kMaxNtlmNegotiateBytes : kMaxFirstLegTokenBytes);
        Trace("Returning 400 {} Bad Request response\n", scheme);
        return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 400, "Bad Request"));
    }

    DumpBuffer(page.m_OutLabel, output.data(), outBuffer.cbBuffer);
    if (outBuffer.cbBuffer != 0) ExplainSspiToken(output.data(), outBuffer.cbBuffer);
    std::string reply = Protocol::Base64Encode(output.data(), outBuffer.cbBuffer);
    if (reply.empty() && outBuffer.cbBuffer != 0) return SendInternalError(queue, request);

    if (status == SEC_I_CONTINUE_NEEDED) {
        if (CreateSessionId(sessionId) < 0) return SendInternalError(queue, request);
        Trace("Creating {} session cookie of {}\n", scheme, sessionId);
        auto session = std::make_shared<CSession>();
        session->m_SecHandle = context;
        session->m_CreatedTick = GetTickCount64();
        sessions.StoreSession(sessionId, std::move(session));
        Trace("Returning 401 {} Unauthorized challenge response\n", scheme);

        HTTP_RESPONSE response{};
        std::string challenge = scheme + " " + reply;
        HTTPServer::SetKnownHeader(response, HttpHeaderWwwAuthenticate, challenge.c_str());
        Trace("Returning Www-Authenticate header of {}\n", challenge);
        std::string cookie = std::string(kSessionCookie) + "=" + sessionId;
        HTTPServer::SetKnownHeader(response, HttpHeaderSetCookie, cookie.c_str());
        Trace("Returning {} session cookie of {}\n", scheme, cookie);
        TraceHttp11Retry(scheme, request);
        return static_cast<ULONG>(HTTPServer::SendStatus(queue, response, request->RequestId, 401, "Unauthorized"));
    }

    sessions.RemoveSession(sessionId);
    ReportImpersonation(*context);
    Trace("Returning 200 {} authenticated response\n", scheme);
    const std::string body =
        HTTPServer::DemoPageText("<p>This page is protected using " + scheme + " authentication</html>");
    HTTP_RESPONSE response{};
    HTTPServer::SetKnownHeader(response, HttpHeaderSetCookie, kClearedCookie.c_str());
    // A package that completes with a token (Kerberos' AP-REP when the client
    // asked for mutual authentication) has the client check the server with it:
    // it travels on the 200 (RFC 4559 section 5), or such a client refuses the
    // page it was given.
    const std::string finalToken = scheme + " " + reply;
    if (outBuffer.cbBuffer != 0) HTTPServer::SetKnownHeader(response, HttpHeaderWwwAuthenticate, finalToken.c_str());
    return static_cast<ULONG>(HTTPServer::SendHtmlPage(queue, response, request->RequestId, body));
}

}  // namespace

bool ExtractAuthToken(const std::string& header, const char* scheme, std::string& token) {
    if (header.empty()) return false;
    int position = 0;
    if (!Protocol::EqualsIgnoringAsciiCase(Protocol::TokenizeQuoted(header, ' ', position), scheme)) return false;
    if (position < 0) return false;
    std::string encoded = Protocol::TokenizeQuoted(header, ' ', position);
    if (encoded.empty()) return false;
    token = Protocol::Base64Decode(encoded);
    return true;
}

bool ChannelBindingRequired() {
    const char* value = std::getenv("TESSALOOM_REQUIRE_CHANNEL_BINDING");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

ULONG OnNTLM(HANDLE queue, const HTTP_REQUEST* request, CCredHandle& credentials, CSessionCache& sessions) {
    return OnSspi(kNtlmPage, queue, request, credentials, sessions);
}

ULONG OnNegotiate(HANDLE queue, const HTTP_REQUEST* request, CCredHandle& credentials, CSessionCache& sessions) {
    return OnSspi(kNegotiatePage, queue, request, credentials, sessions);
}

}  // namespace Auth
