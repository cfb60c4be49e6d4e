// https prefixes: the certificate binding, what a TLS client is offered and
// refused, and the SSL information a request carries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "HttpTestSupport.h"
#include "TlsTestSupport.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/TlsContext.h"

using namespace HttpTest;

namespace {

// What one TlsRequest call saw. Each field keeps its default until its step succeeds, so a refused
// TCP connection leaves m_Connected false with m_Error still 0, while a failed handshake normally
// sets m_Error. m_Reply holds the raw decrypted bytes, status line and headers included.
struct CTlsResult {
    bool m_Connected = false;
    unsigned long m_Error = 0;  // the handshake's failure
    std::string m_Alpn;
    std::string m_Reply;
};

// One request over TLS with the given protocol range and ALPN offer.
CTlsResult TlsRequest(std::uint16_t port, const std::string& request, int minVersion = TLS1_2_VERSION,
                      int maxVersion = TLS1_3_VERSION, const std::string& alpn = "") {
    CTlsResult result;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(context, 0);  // so that TLS 1.0 can be offered at all
    // Passing the same version as both bounds pins the handshake to it, which is how the tests
    // offer a single protocol version.
    SSL_CTX_set_min_proto_version(context, minVersion);
    SSL_CTX_set_max_proto_version(context, maxVersion);
    // The offer is in ALPN wire form, each name behind a length byte. An empty string leaves the
    // extension out of the ClientHello altogether.
    if (!alpn.empty())
        SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(alpn.data()),
                                static_cast<unsigned>(alpn.size()));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ten seconds without data make a blocked read fail, so a silent server ends SSL_connect or
    // SSL_read instead of hanging the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        // OpenSSL's error queue belongs to the thread and outlives a connection. Emptying it here
        // means that the error peeked at after a failed handshake comes from this handshake.
        ERR_clear_error();
        if (SSL_connect(ssl) == 1) {
            result.m_Connected = true;
            const unsigned char* chosen = nullptr;
            unsigned length = 0;
            // The name points into memory owned by ssl, so it is copied before SSL_free. When
            // nothing was negotiated the length is 0 and m_Alpn stays empty.
            SSL_get0_alpn_selected(ssl, &chosen, &length);
            result.m_Alpn.assign(reinterpret_cast<const char*>(chosen), length);
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            char buffer[4096];
            // Reads until the server closes, an error occurs or the receive timeout passes.
            // Nothing parses Content-Length, so a request that keeps the connection alive would
            // sit here for the full timeout.
            for (;;) {
                int count = SSL_read(ssl, buffer, sizeof buffer);
                if (count <= 0) break;
                result.m_Reply.append(buffer, static_cast<std::size_t>(count));
            }
        } else {
            // Has to be read before the ERR_clear_error below, which would discard it. The value
            // is packed; callers take the reason out with ERR_GET_REASON.
            result.m_Error = ERR_peek_last_error();
        }
    }
    ERR_clear_error();
    // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
    // is closed separately.
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(context);
    return result;
}

// "Connection: close" is what ends the read loop in TlsRequest promptly. The query in the target
// lets a test check that the full URL keeps it.
const std::string kGet = "GET /a?b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

}  // namespace

// The handler flattens what it finds in the request into one line of text, which is compared as a
// whole, so a missing, extra or reordered item fails the test. The channel binding token is binary
// and is checked apart from it.
TEST(HttpTls, HttpsRequestsCarryTheSslInformationAndTheirScheme) {
    // The certificate comes first because the environment names its files, and the environment has
    // to be set before the server is made. Destruction runs in reverse, so the files outlast the
    // server.
    CCertificate certificate;
    CEnvironment environment({{"TESSALOOM_TLS_CERT_FILE", certificate.Cert().c_str()},
                              {"TESSALOOM_TLS_KEY_FILE", certificate.Key().c_str()}});
    CQueueServer server({"https://localhost:{port}/"});
    ASSERT_TRUE(server.Ok());
    std::string seen;
    std::string token;
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        const HTTP_SSL_INFO* info = request.pSslInfo;
        std::string text = Narrow(request.CookedUrl.pFullUrl, request.CookedUrl.FullUrlLength / 2) +
                           " host=" + Narrow(request.CookedUrl.pHost, request.CookedUrl.HostLength / 2);
        if (info != nullptr) {
            text += " key=" + std::to_string(info->ServerCertKeySize) +
                    " cipher=" + std::to_string(info->ConnectionKeySize) + " subject=" + info->pServerCertSubject +
                    " issuer=" + info->pServerCertIssuer +
                    " subjectSize=" + std::to_string(info->ServerCertSubjectSize) +
                    " client=" + std::to_string(info->SslClientCertNegotiated) +
                    (info->pClientCertInfo == nullptr ? " nocert" : " cert");
        }
        // Index and type both go into the text, so the order of the entries is checked too:
        // channel binding (1) first, then the protocol (2).
        for (USHORT i = 0; i < request.RequestInfoCount; ++i) {
            const HTTP_REQUEST_INFO& entry = request.pRequestInfo[i];
            text += " info" + std::to_string(i) + "=" + std::to_string(entry.InfoType);
            if (entry.InfoType == HttpRequestInfoTypeChannelBind) {
                const auto* bind = static_cast<const HTTP_REQUEST_CHANNEL_BIND_STATUS*>(entry.pInfo);
                // Copied by its size, since the token's header contains zero bytes that would cut
                // a C string short.
                token.assign(reinterpret_cast<const char*>(bind->ChannelToken), bind->ChannelTokenSize);
            } else if (entry.InfoType == HttpRequestInfoTypeSslProtocol) {
                const auto* protocol = static_cast<const HTTP_SSL_PROTOCOL_INFO*>(entry.pInfo);
                text += " protocol=" + std::to_string(protocol->Protocol) +
                        " strength=" + std::to_string(protocol->CipherStrength) +
                        " size=" + std::to_string(entry.InfoLength);
            }
        }
        // Stored before Answer, because the test compares these values as soon as TlsRequest
        // returns with the reply.
        seen = text;
        Answer(queue, request, 200, "secure");
    });
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        // The request reports the protocol as an SChannel server flag, not as the TLS version
        // number, so the expected value is mapped here.
        ULONG protocol = version == TLS1_3_VERSION ? SP_PROT_TLS1_3_SERVER : SP_PROT_TLS1_2_SERVER;
        CTlsResult result = TlsRequest(server.Port(), kGet, version, version);
        ASSERT_TRUE(result.m_Connected) << version;
        EXPECT_NE(result.m_Reply.find("HTTP/1.1 200 OK"), std::string::npos) << result.m_Reply;
        EXPECT_NE(result.m_Reply.find("\r\n\r\nsecure"), std::string::npos) << result.m_Reply;
        std::string port = std::to_string(server.Port());
        // The subject size of 12 counts "CN=localhost" without a terminating zero. Issuer and
        // subject have the same name, and no client certificate is negotiated.
        EXPECT_EQ(seen, "https://localhost:" + port + "/a?b host=localhost:" + port + " key=256 cipher=256" +
                            " subject=CN=localhost issuer=CN=localhost subjectSize=12 client=0 nocert" +
                            " info0=1 info1=2 protocol=" + std::to_string(protocol) +
                            " strength=256 size=" + std::to_string(sizeof(HTTP_SSL_PROTOCOL_INFO)))
            << version;
        // The channel binding: a SEC_CHANNEL_BINDINGS header with only the
        // application data, "tls-server-end-point:" and the certificate's
        // SHA-256 (its signature's hash).
        ASSERT_EQ(token.size(), 32u + 21u + 32u);
        // Copied out rather than cast, as the string's bytes need not be aligned for 32-bit reads.
        // Word 6 is the application data's length, 21 + 32 = 53, and word 7 its offset, 32,
        // directly after the header. The first six words describe the initiator and acceptor
        // addresses, which are absent.
        std::uint32_t header[8];
        std::memcpy(header, token.data(), sizeof header);
        EXPECT_EQ(header[6], 53u);
        EXPECT_EQ(header[7], 32u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(header[i], 0u);
        EXPECT_EQ(token.substr(32, 21), "tls-server-end-point:");
        FILE* in = std::fopen(certificate.Cert().c_str(), "r");
        X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        unsigned char hash[32];
        unsigned length = 0;
        // X509_digest hashes the certificate's DER encoding, not the PEM text in the file. The
        // token carries the same hash from offset 32 + 21 = 53.
        X509_digest(cert, EVP_sha256(), hash, &length);
        X509_free(cert);
        EXPECT_EQ(token.substr(53), std::string(reinterpret_cast<char*>(hash), length));
    }
}

TEST(HttpTls, HttpRequestsCarryNoSslInformation) {
    CQueueServer server({"http://127.0.0.1:{port}/"});
    ASSERT_TRUE(server.Ok());
    // Starts as true so that the test also fails if the handler never runs.
    bool sawInfo = true;
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        sawInfo = request.pSslInfo != nullptr || request.RequestInfoCount != 0 || request.pRequestInfo != nullptr;
        Answer(queue, request, 200, "plain");
    });
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_FALSE(sawInfo);
}

TEST(HttpTls, OnlyTls12And13AreSpokenAndAlpnChoosesH2WhenOffered) {
    CCertificate certificate;
    CEnvironment environment({{"TESSALOOM_TLS_CERT_FILE", certificate.Cert().c_str()},
                              {"TESSALOOM_TLS_KEY_FILE", certificate.Key().c_str()}});
    CQueueServer server({"https://+:{port}/"});
    ASSERT_TRUE(server.Ok());
    server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 200, "x"); });
    // The client lowers its own security level in TlsRequest so that it can offer these versions.
    EXPECT_FALSE(TlsRequest(server.Port(), kGet, TLS1_VERSION, TLS1_VERSION).m_Connected);
    EXPECT_FALSE(TlsRequest(server.Port(), kGet, TLS1_1_VERSION, TLS1_1_VERSION).m_Connected);
    // Lists in wire form: 1 + 2 bytes for h2 and 1 + 8 for http/1.1 make 12.
    const std::string both("\x02h2\x08http/1.1", 12);
    const std::string http11Only("\x08http/1.1", 9);
    const std::string h2Only("\x02h2", 3);
    // Only the negotiated name is checked for h2, because TlsRequest still writes an HTTP/1.1
    // request, which is not valid on such a connection. The http/1.1 case below checks the reply
    // as well.
    EXPECT_EQ(TlsRequest(server.Port(), kGet, TLS1_2_VERSION, TLS1_3_VERSION, both).m_Alpn, "h2");
    EXPECT_EQ(TlsRequest(server.Port(), kGet, TLS1_2_VERSION, TLS1_3_VERSION, h2Only).m_Alpn, "h2");
    CTlsResult http11 = TlsRequest(server.Port(), kGet, TLS1_2_VERSION, TLS1_3_VERSION, http11Only);
    EXPECT_EQ(http11.m_Alpn, "http/1.1");
    EXPECT_NE(http11.m_Reply.find("200 OK"), std::string::npos);
}

TEST(HttpTls, WithHttp2OffAlpnChoosesHttp11OrNothing) {
    CCertificate certificate;
    CEnvironment environment({{"TESSALOOM_TLS_CERT_FILE", certificate.Cert().c_str()},
                              {"TESSALOOM_TLS_KEY_FILE", certificate.Key().c_str()},
                              {"TESSALOOM_HTTP2", "0"}});
    CQueueServer server({"https://+:{port}/"});
    ASSERT_TRUE(server.Ok());
    server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 200, "x"); });
    const std::string both("\x02h2\x08http/1.1", 12);
    EXPECT_EQ(TlsRequest(server.Port(), kGet, TLS1_2_VERSION, TLS1_3_VERSION, both).m_Alpn, "http/1.1");
    // A client that offers only another protocol goes on without one.
    CTlsResult h2 = TlsRequest(server.Port(), kGet, TLS1_2_VERSION, TLS1_3_VERSION, std::string("\x02h2", 3));
    // Having no protocol in common is not fatal: the handshake completes, nothing is selected, and
    // the HTTP/1.1 request is still answered.
    EXPECT_TRUE(h2.m_Connected);
    EXPECT_EQ(h2.m_Alpn, "");
    EXPECT_NE(h2.m_Reply.find("200 OK"), std::string::npos);
}

TEST(HttpTls, PlainHttpOnAnHttpsPortIsToldToUseHttps) {
    CCertificate certificate;
    CEnvironment environment({{"TESSALOOM_TLS_CERT_FILE", certificate.Cert().c_str()},
                              {"TESSALOOM_TLS_KEY_FILE", certificate.Key().c_str()}});
    CQueueServer server({"https://127.0.0.1:{port}/"});
    ASSERT_TRUE(server.Ok());
    // CClient sends and reads without TLS, so the 400 has to come back in plain text to be parsed
    // here.
    CClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Status, 400);
    EXPECT_NE(response.m_Body.find("This port speaks https"), std::string::npos);
}

TEST(HttpTls, HttpAndHttpsCannotShareAPort) {
    CQueueServer server({"https://127.0.0.1:{port}/"});
    ASSERT_TRUE(server.Ok());
    // The path differs from the registered prefix, so the clash comes from using the same port
    // with another scheme, not from a duplicate URL.
    std::u16string http = Wide("http://127.0.0.1:" + std::to_string(server.Port()) + "/other/");
    EXPECT_EQ(HttpAddUrlToUrlGroup(server.Group(), http.c_str(), 0, 0), static_cast<ULONG>(ERROR_ALREADY_EXISTS));
}

TEST(HttpTls, WithoutAUsableCertificateTheProblemIsNamedAndClientsGetAHandshakeFailure) {
    CCertificate certificate;
    std::string shared = certificate.Dir() + "/shared-key.pem";
    // The mode is loosened on a copy, which leaves the certificate's own key file usable for the
    // other cases.
    std::string copy = "cp '" + certificate.Key() + "' '" + shared + "' && chmod 644 '" + shared + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    struct CCase {
        std::string m_Cert;
        std::string m_Key;
        const char* m_Problem;
    };
    // Each case spoils one setting. "TESSALOOM_TLS_CERT_FILE=" with its equals sign matches a
    // message that quotes the path, unlike "is not set". The last case gives a key file as the
    // certificate: it exists but holds no certificate.
    const CCase cases[] = {
        {"", certificate.Key(), "TESSALOOM_TLS_CERT_FILE is not set"},
        {certificate.Cert(), "", "TESSALOOM_TLS_KEY_FILE is not set"},
        {certificate.Dir() + "/missing.pem", certificate.Key(), "TESSALOOM_TLS_CERT_FILE="},
        {certificate.Cert(), certificate.Dir() + "/missing.pem", "cannot be read"},
        {certificate.Cert(), shared, "is readable by group or others (chmod 600 it)"},
        {certificate.Key(), certificate.Key(), "TESSALOOM_TLS_CERT_FILE="},
    };
    for (const CCase& c : cases) {
        Platform::Http::CHttpSettings settings;
        settings.m_TlsCertFile = c.m_Cert;
        settings.m_TlsKeyFile = c.m_Key;
        Platform::Http::CTlsContext context(settings);
        EXPECT_FALSE(context.Usable()) << c.m_Problem;
        EXPECT_NE(context.Problem().find(c.m_Problem), std::string::npos) << context.Problem();
        EXPECT_NE(context.Problem().find("handshake_failure"), std::string::npos) << context.Problem();
    }
    std::remove(shared.c_str());

    // The prefix registers, and a TLS client gets the alert.
    ::unsetenv("TESSALOOM_TLS_CERT_FILE");
    CQueueServer server({"https://127.0.0.1:{port}/"});
    ASSERT_TRUE(server.Ok());
    CTlsResult result = TlsRequest(server.Port(), kGet);
    EXPECT_FALSE(result.m_Connected);
    // OpenSSL reports a received alert as reason 1000 plus its number, so handshake_failure (40)
    // arrives as 1040. The constant says SSLV3 but is used for TLS connections too.
    EXPECT_EQ(ERR_GET_REASON(result.m_Error), SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE)
        << ERR_reason_error_string(result.m_Error);
}

TEST(HttpTls, AlpnListsAreReadToTheirEndOrTheirFirstFault) {
    struct CCase {
        std::string m_List;
        // The index of the name's first byte, past its length byte, or -1. After h2 that is 1 + 2
        // + 1 = 4.
        int m_At;
    };
    // "http/1.0" has the right length, so the bytes must be compared too. A length of 9 with 8
    // bytes left overruns the list, and an empty name gives -1 even though http/1.1 follows it.
    // Explicit sizes keep the zero byte from ending that string early.
    const CCase cases[] = {
        {std::string("\x08http/1.1", 9), 1},
        {std::string("\x02h2\x08http/1.1", 12), 4},
        {std::string("\x02h2", 3), -1},
        {std::string("\x08http/1.0", 9), -1},
        {std::string("\x09http/1.1", 9), -1},       // runs off the end
        {std::string("\x00\x08http/1.1", 10), -1},  // an empty name
        {"", -1},
    };
    for (const CCase& c : cases)
        EXPECT_EQ(Platform::Http::FindHttp11(reinterpret_cast<const unsigned char*>(c.m_List.data()),
                                             static_cast<unsigned>(c.m_List.size())),
                  c.m_At)
            << c.m_List;
}
