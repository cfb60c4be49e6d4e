// TLS handshakes on threads of their own: many at once, each connection
// handed back to an I/O thread and served there, and sessions resumed
// whichever thread a later handshake runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HttpTestSupport.h"
#include "TlsTestSupport.h"

using namespace HttpTest;

namespace {

// One client connection; `session` is offered for resumption when given.
class CTlsClient {
  public:
    CTlsClient(SSL_CTX* context, std::uint16_t port, SSL_SESSION* session = nullptr) : m_Client(port) {
        m_Ssl = SSL_new(context);
        SSL_set_fd(m_Ssl, m_Client.Fd());
        if (session != nullptr) SSL_set_session(m_Ssl, session);
        ERR_clear_error();
        m_Connected = m_Client.Connected() && SSL_connect(m_Ssl) == 1;
        ERR_clear_error();
    }
    CTlsClient(const CTlsClient&) = delete;
    CTlsClient& operator=(const CTlsClient&) = delete;
    // A client that leaves without close_notify has its session unmarked
    // for resumption by its own OpenSSL.
    ~CTlsClient() {
        if (m_Connected) SSL_shutdown(m_Ssl);
        SSL_free(m_Ssl);
    }

    bool Connected() const { return m_Connected; }
    bool Reused() const { return SSL_session_reused(m_Ssl) == 1; }
    // The session to offer next time (a TLS 1.3 ticket comes after the handshake).
    SSL_SESSION* Session() const { return SSL_get1_session(m_Ssl); }

    // One keep-alive request and its whole response (the body is "ok").
    std::string Get() {
        const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (SSL_write(m_Ssl, get.data(), static_cast<int>(get.size())) <= 0) return {};
        std::string reply;
        char buffer[4096];
        while (reply.find("\r\n\r\nok") == std::string::npos) {
            int count = SSL_read(m_Ssl, buffer, sizeof buffer);
            if (count <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(count));
        }
        ERR_clear_error();
        return reply;
    }

  private:
    CClient m_Client;
    SSL* m_Ssl = nullptr;
    bool m_Connected = false;
};

class CHandshakeServer {
  public:
    CHandshakeServer()
        : m_Environment({{"TESSALOOM_TLS_CERT_FILE", m_Certificate.Cert().c_str()},
                         {"TESSALOOM_TLS_KEY_FILE", m_Certificate.Key().c_str()},
                         {"TESSALOOM_HTTP_TLS_HANDSHAKE_THREADS", "3"},
                         {"TESSALOOM_HTTP_IO_THREADS", "1"}}),
          m_Server({"https://127.0.0.1:{port}/"}) {
        m_Server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 200, "ok"); }, 4);
    }
    CQueueServer& Server() { return m_Server; }

  private:
    CCertificate m_Certificate;
    CEnvironment m_Environment;
    CQueueServer m_Server;
};

bool Answered(const std::string& reply) {
    return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.find("\r\n\r\nok") != std::string::npos;
}

}  // namespace

// Handshakes end on several threads at once; each connection then serves
// more than one request, from the I/O thread it came back to.
TEST(HttpTlsHandshake, ManyAtOnceAndEachConnectionIsServedAfterItsHandshake) {
    CHandshakeServer tls;
    ASSERT_TRUE(tls.Server().Ok());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 24; ++i) {
        clients.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                CTlsClient client(context, tls.Server().Port());
                if (client.Connected() && Answered(client.Get()) && Answered(client.Get())) ++served;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    SSL_CTX_free(context);
    EXPECT_EQ(served.load(), 24 * 3);
}

// Each resumption lands on the next handshake thread in turn: the session
// (a ticket, or an id in the server's cache) is good on all of them.
TEST(HttpTlsHandshake, ASessionResumesOnEveryHandshakeThread) {
    CHandshakeServer tls;
    ASSERT_TRUE(tls.Server().Ok());
    struct CCase {
        const char* m_Name;
        int m_Version;
        bool m_Tickets;
    };
    const CCase cases[] = {
        {"TLS 1.2, a ticket", TLS1_2_VERSION, true},
        {"TLS 1.2, a session id", TLS1_2_VERSION, false},
        {"TLS 1.3, a ticket", TLS1_3_VERSION, true},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, c.m_Version);
        SSL_CTX_set_max_proto_version(context, c.m_Version);
        if (!c.m_Tickets) SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        SSL_SESSION* session = nullptr;
        {
            CTlsClient first(context, tls.Server().Port());
            ASSERT_TRUE(first.Connected());
            EXPECT_TRUE(Answered(first.Get()));
            session = first.Session();
        }
        for (int i = 0; i < 6; ++i) {
            CTlsClient again(context, tls.Server().Port(), session);
            ASSERT_TRUE(again.Connected());
            EXPECT_TRUE(again.Reused()) << "connection " << i;
            EXPECT_TRUE(Answered(again.Get()));
            // TLS 1.3 hands out a fresh ticket each time.
            SSL_SESSION_free(session);
            session = again.Session();
        }
        SSL_SESSION_free(session);
        SSL_CTX_free(context);
    }
}
