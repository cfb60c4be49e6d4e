// The TLS stream's writes batch their records: what a full socket does not
// take waits in the stream and goes before anything else, close_notify too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "TlsTestSupport.h"
#include "platform/http/TlsSocketBio.h"
#include "platform/http/TlsStream.h"

using Platform::Http::CTlsStream;

namespace {

std::string Pattern(std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 131 + i / 16384) & 0xFF);
    return out;
}

// A session over a socket pair: the server's end non-blocking with a small
// send buffer, on the stream's own BIO; the client's end blocking.
class TlsStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_Fds), 0);
        int small = 16384;
        ::setsockopt(m_Fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        m_ServerContext = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(SSL_CTX_use_certificate_file(m_ServerContext, m_Certificate.Cert().c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(m_ServerContext, m_Certificate.Key().c_str(), SSL_FILETYPE_PEM), 1);
        m_ClientContext = SSL_CTX_new(TLS_client_method());
        SSL* server = SSL_new(m_ServerContext);
        BIO* bio = Platform::Http::NewTlsSocketBio(m_Fds[0], server);
        SSL_set_bio(server, bio, bio);
        m_Client = SSL_new(m_ClientContext);
        SSL_set_fd(m_Client, m_Fds[1]);
        std::thread client([this] { m_ClientReady = SSL_connect(m_Client) == 1; });
        int accepted = SSL_accept(server);
        client.join();
        ASSERT_EQ(accepted, 1);
        ASSERT_TRUE(m_ClientReady);
        Platform::Http::EndHandshakeGuard(bio);
        ::fcntl(m_Fds[0], F_SETFL, ::fcntl(m_Fds[0], F_GETFL) | O_NONBLOCK);
        m_Stream = std::make_unique<CTlsStream>(server, Platform::Http::CSslFacts{});
    }
    void TearDown() override {
        m_Stream.reset();
        if (m_Client != nullptr) SSL_free(m_Client);
        SSL_CTX_free(m_ClientContext);
        SSL_CTX_free(m_ServerContext);
        ::close(m_Fds[0]);
        ::close(m_Fds[1]);
        ERR_clear_error();
    }

    // What the client decrypts until `length` bytes or the end of the session.
    std::string Receive(std::size_t length) {
        std::string got;
        char chunk[16384];
        while (got.size() < length) {
            int count = SSL_read(m_Client, chunk, sizeof chunk);
            if (count <= 0) break;
            got.append(chunk, static_cast<std::size_t>(count));
        }
        return got;
    }

    HttpTest::CCertificate m_Certificate;
    int m_Fds[2] = {-1, -1};
    SSL_CTX* m_ServerContext = nullptr;
    SSL_CTX* m_ClientContext = nullptr;
    SSL* m_Client = nullptr;
    bool m_ClientReady = false;
    std::unique_ptr<CTlsStream> m_Stream;
};

}  // namespace

TEST_F(TlsStream, AWriteTheSocketCannotTakeIsHeldAndSentFirst) {
    const std::string bytes = Pattern(CTlsStream::kBatch + 1000);
    // All of a batch is taken, more than the socket holds: the rest is held.
    ASSERT_EQ(m_Stream->Write(bytes.data(), bytes.size()), static_cast<ssize_t>(CTlsStream::kBatch));
    EXPECT_TRUE(m_Stream->Pending());
    // Nothing more is taken while the held records cannot go.
    errno = 0;
    EXPECT_EQ(m_Stream->Write(bytes.data() + CTlsStream::kBatch, 1000), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(m_Stream->WantsWrite());
    std::string got;
    std::thread reader([&] { got = Receive(bytes.size()); });
    // The held records go first, then the rest, then close_notify.
    while (m_Stream->Flush() != 0) {
        ASSERT_EQ(errno, EAGAIN);
    }
    ssize_t last = -1;
    while ((last = m_Stream->Write(bytes.data() + CTlsStream::kBatch, 1000)) < 0) {
        ASSERT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(last, 1000);
    while (m_Stream->Pending()) {
        if (m_Stream->Flush() != 0) {
            ASSERT_EQ(errno, EAGAIN);
        }
    }
    m_Stream->Shutdown();
    reader.join();
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    char byte = 0;
    int end = SSL_read(m_Client, &byte, 1);
    EXPECT_EQ(SSL_get_error(m_Client, end), SSL_ERROR_ZERO_RETURN);
}
