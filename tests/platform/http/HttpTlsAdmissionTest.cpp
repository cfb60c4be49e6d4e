// What an https port admits before a handshake is done: a ClientHello (or
// any client handshake message) within a bound, handshakes within the pending
// bytes and their own deadline, and a key file it can use without asking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "HttpTestSupport.h"
#include "TlsTestSupport.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/TlsContext.h"

using namespace HttpTest;

namespace {

// A whole https exchange with an ordinary client: true when it got a response.
bool TlsAnswered(std::uint16_t port) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    CClient client(port);
    bool answered = false;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client.Fd());
    ERR_clear_error();
    if (client.Connected() && SSL_connect(ssl) == 1) {
        const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, get.data(), static_cast<int>(get.size()));
        char reply[64];
        answered = SSL_read(ssl, reply, sizeof reply) > 0;
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(context);
    return answered;
}

std::string Record(unsigned char type, const std::string& payload) {
    std::string record = {static_cast<char>(type), 0x03, 0x01, static_cast<char>(payload.size() >> 8),
                          static_cast<char>(payload.size() & 0xFF)};
    return record + payload;
}

// A handshake message header: type and 24-bit length.
std::string Message(unsigned char type, std::size_t length) {
    return {static_cast<char>(type), static_cast<char>(length >> 16), static_cast<char>((length >> 8) & 0xFF),
            static_cast<char>(length & 0xFF)};
}

// A TLS client whose request is in the application's hands until released.
class CTlsRequest {
  public:
    explicit CTlsRequest(std::uint16_t port) : m_Context(SSL_CTX_new(TLS_client_method())), m_Client(port) {
        m_Ssl = SSL_new(m_Context);
        SSL_set_fd(m_Ssl, m_Client.Fd());
        const std::string get = "GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n";
        m_Sent = m_Client.Connected() && SSL_connect(m_Ssl) == 1 &&
                 SSL_write(m_Ssl, get.data(), static_cast<int>(get.size())) > 0;
        ERR_clear_error();
    }
    CTlsRequest(const CTlsRequest&) = delete;
    CTlsRequest& operator=(const CTlsRequest&) = delete;
    ~CTlsRequest() {
        SSL_free(m_Ssl);
        SSL_CTX_free(m_Context);
    }
    bool Sent() const { return m_Sent; }

  private:
    SSL_CTX* m_Context;
    CClient m_Client;
    SSL* m_Ssl = nullptr;
    bool m_Sent = false;
};

class CTlsServer {
  public:
    explicit CTlsServer(std::initializer_list<std::pair<const char*, const char*>> settings = {})
        : m_Environment({{"TESSALOOM_TLS_CERT_FILE", m_Certificate.Cert().c_str()},
                         {"TESSALOOM_TLS_KEY_FILE", m_Certificate.Key().c_str()}}),
          m_Settings(settings) {
        m_Server = std::make_unique<CQueueServer>(std::vector<std::string>{"https://127.0.0.1:{port}/"});
        // "/hold" is held until Release; everything else is answered at once.
        m_Server->Serve(
            [this](HANDLE queue, const HTTP_REQUEST& request) {
                if (std::string(request.pRawUrl, request.RawUrlLength) == "/hold") {
                    ++m_Held;
                    m_Held.notify_all();
                    m_Release.wait(false);
                }
                Answer(queue, request, 200, "ok");
            },
            4);
    }
    ~CTlsServer() { Release(); }
    CQueueServer& Server() { return *m_Server; }
    void WaitHeld(int count) {
        for (int held = m_Held.load(); held < count; held = m_Held.load()) m_Held.wait(held);
    }
    void Release() {
        m_Release = true;
        m_Release.notify_all();
    }

  private:
    std::atomic<int> m_Held{0};
    std::atomic<bool> m_Release{false};
    CCertificate m_Certificate;
    CEnvironment m_Environment;
    CEnvironment m_Settings;
    std::unique_ptr<CQueueServer> m_Server;
};

}  // namespace

// OpenSSL makes room for a ClientHello of up to 128 KiB and keeps what has
// come of it until the handshake ends; 16,300 such clients took 2.3 GB.
TEST(HttpTlsAdmission, AClientHandshakeMessageAnnouncedBeyondTheBoundIsRefusedAtOnce) {
    CTlsServer tls;
    ASSERT_TRUE(tls.Server().Ok());
    const std::string tooLongAlert("\x15\x03\x03\x00\x02\x02\x2F", 7);
    const std::string filler(1000, 'h');
    struct CCase {
        const char* m_Name;
        std::string m_Bytes;
    };
    const CCase cases[] = {
        {"a ClientHello of 131,000 bytes", Record(22, Message(1, 131000) + filler)},
        {"one byte over the bound", Record(22, Message(1, 16385) + filler)},
        {"its header split over records", Record(22, std::string("\x01\x01", 2)) + Record(22, "\xFF\xD8" + filler)},
        {"its header sent a byte at a time", "\x16"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        CClient client(tls.Server().Port());
        if (c.m_Bytes == "\x16") {
            // Each byte its own send, so the layer sees them one by one.
            const std::string bytes = Record(22, Message(1, 131000) + filler);
            for (char byte : bytes.substr(0, 9)) {
                ASSERT_TRUE(client.Send(std::string(1, byte)));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } else {
            ASSERT_TRUE(client.Send(c.m_Bytes));
        }
        EXPECT_TRUE(client.ReadsEnd());
        EXPECT_EQ(client.Pending(), tooLongAlert);
    }
    // Within the bound the handshake is OpenSSL's, as before.
    EXPECT_TRUE(TlsAnswered(tls.Server().Port()));
}

// One I/O thread accepts in the order clients came: with several, each on a
// listener of its own, a later client may be accepted before the holders.
TEST(HttpTlsAdmission, UnfinishedHandshakesCountAmongThePendingBytes) {
    // 1 MiB holds fourteen handshakes' charge.
    CTlsServer tls({{"TESSALOOM_HTTP_MAX_PENDING_BYTES", "1048576"}, {"TESSALOOM_HTTP_IO_THREADS", "1"}});
    ASSERT_TRUE(tls.Server().Ok());
    std::vector<std::unique_ptr<CClient>> holders;
    for (int i = 0; i < 40; ++i) {
        holders.push_back(std::make_unique<CClient>(tls.Server().Port()));
        // Those beyond the limit are reset, perhaps before they send.
        holders.back()->Send(Record(22, Message(1, 2000) + "partial"));
    }
    // The holders are accepted before a client that comes after them.
    EXPECT_FALSE(TlsAnswered(tls.Server().Port()));
    for (auto& holder : holders) holder->Reset();
    holders.clear();
    // Their charges go with them.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        served = TlsAnswered(tls.Server().Port());
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

// Each holds a descriptor: handshakes and connections share one bound, so
// that together they never take more descriptors than the process has. One
// I/O thread, so that the client after the holders is accepted after them.
TEST(HttpTlsAdmission, HandshakesAndConnectionsShareTheConnectionLimit) {
    CTlsServer tls({{"TESSALOOM_HTTP_MAX_CONNECTIONS", "4"}, {"TESSALOOM_HTTP_IO_THREADS", "1"}});
    ASSERT_TRUE(tls.Server().Ok());
    std::vector<std::unique_ptr<CTlsRequest>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<CTlsRequest>(tls.Server().Port()));
        ASSERT_TRUE(busy.back()->Sent());
    }
    tls.WaitHeld(2);
    std::vector<std::unique_ptr<CClient>> handshakes;
    for (int i = 0; i < 2; ++i) {
        handshakes.push_back(std::make_unique<CClient>(tls.Server().Port()));
        ASSERT_TRUE(handshakes.back()->Send(Record(22, Message(1, 2000) + "partial")));
    }
    EXPECT_FALSE(TlsAnswered(tls.Server().Port()));
    handshakes.clear();
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        served = TlsAnswered(tls.Server().Port());
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
    tls.Release();
}

TEST(HttpTlsAdmission, AHandshakeHasADeadlineOfItsOwn) {
    // The header wait stays at its two minutes.
    CTlsServer tls({{"TESSALOOM_HTTP_TLS_HANDSHAKE_SECONDS", "0.3"}});
    ASSERT_TRUE(tls.Server().Ok());
    CClient silent(tls.Server().Port());
    CClient trickling(tls.Server().Port());
    ASSERT_TRUE(trickling.Send(Record(22, Message(1, 500)).substr(0, 7)));
    EXPECT_TRUE(silent.ReadsEnd());
    EXPECT_TRUE(trickling.ReadsEnd());
    EXPECT_TRUE(TlsAnswered(tls.Server().Port()));
}

TEST(HttpTlsAdmission, TheHandshakeDeadlineIsASettingInSeconds) {
    EXPECT_EQ(Platform::Http::CHttpSettings{}.m_TlsHandshakeWait, std::chrono::seconds(5));
    CEnvironment environment({{"TESSALOOM_HTTP_TLS_HANDSHAKE_SECONDS", "0"}});
    Platform::Http::CHttpSettings settings;
    std::string problem;
    EXPECT_FALSE(Platform::Http::LoadSettings(settings, problem));
    EXPECT_NE(problem.find("TESSALOOM_HTTP_TLS_HANDSHAKE_SECONDS"), std::string::npos) << problem;
}

// OpenSSL's own prompt reads the terminal, or standard input: here a pass
// phrase waits there, which a prompting server would take and use.
TEST(HttpTlsAdmission, AKeyWithAPassPhraseIsRefusedWithoutAskingForIt) {
    CCertificate certificate;
    const std::string encrypted = certificate.Dir() + "/encrypted-key.pem";
    {
        FILE* in = std::fopen(certificate.Key().c_str(), "r");
        ASSERT_NE(in, nullptr);
        EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        ASSERT_NE(key, nullptr);
        FILE* out = std::fopen(encrypted.c_str(), "w");
        ASSERT_NE(out, nullptr);
        static const char kPhrase[] = "secret";
        PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(kPhrase),
                             sizeof kPhrase - 1, nullptr, nullptr);
        std::fclose(out);
        EVP_PKEY_free(key);
        ::chmod(encrypted.c_str(), 0600);
    }
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_EQ(::write(pipe[1], "secret\n", 7), 7);
    ::close(pipe[1]);
    int standardInput = ::dup(0);
    ::dup2(pipe[0], 0);
    ::close(pipe[0]);
    Platform::Http::CHttpSettings settings;
    settings.m_TlsCertFile = certificate.Cert();
    settings.m_TlsKeyFile = encrypted;
    std::unique_ptr<Platform::Http::CTlsContext> context = std::make_unique<Platform::Http::CTlsContext>(settings);
    char left[16];
    ssize_t unread = ::read(0, left, sizeof left);
    ::dup2(standardInput, 0);
    ::close(standardInput);
    EXPECT_EQ(unread, 7) << "the pass phrase was read";
    EXPECT_FALSE(context->Usable());
    EXPECT_EQ(context->Problem(), "TESSALOOM_TLS_KEY_FILE=" + encrypted +
                                      " cannot be used (it is protected by a pass phrase, which the server does not "
                                      "ask for): https ports answer every TLS client with a handshake_failure alert");
    std::remove(encrypted.c_str());
}

// What an old client is told, as the README says: OpenSSL has no SSLv3 at
// all, so an SSLv3 offer fails as a handshake, while TLS 1.0 and 1.1 are
// versions it knows and refuses.
TEST(HttpTlsAdmission, OldProtocolVersionsGetTheirAlerts) {
    CTlsServer tls;
    ASSERT_TRUE(tls.Server().Ok());
    auto hello = [](unsigned version) {
        std::string body = {static_cast<char>(version >> 8), static_cast<char>(version & 0xFF)};
        body += std::string(32, 'r') + '\0';
        body += std::string("\x00\x04\xC0\x13\x00\x2F\x01\x00", 8);  // two suites, no compression
        std::string record = Record(22, Message(1, body.size()) + body);
        record[1] = static_cast<char>(version >> 8);
        record[2] = static_cast<char>(version & 0xFF);
        return record;
    };
    const std::pair<unsigned, char> cases[] = {{0x0300, 40}, {0x0301, 70}, {0x0302, 70}};
    for (const auto& [version, alert] : cases) {
        SCOPED_TRACE(version);
        CClient client(tls.Server().Port());
        ASSERT_TRUE(client.Send(hello(version)));
        EXPECT_TRUE(client.ReadsEnd());
        ASSERT_EQ(client.Pending().size(), 7u);
        EXPECT_EQ(client.Pending()[0], 0x15);
        EXPECT_EQ(client.Pending()[5], 2);  // fatal
        EXPECT_EQ(client.Pending()[6], alert);
    }
}
