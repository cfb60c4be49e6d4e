#include "platform/http/TlsSocketBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

namespace Platform::Http {

namespace {

constexpr unsigned char kChangeCipherSpec = 20;
constexpr unsigned char kHandshake = 22;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMessageHeader = 4;

// The client's records as they pass: their framing, and the framing of the
// handshake messages inside the plaintext handshake records.
struct CGuard {
    int m_Fd = -1;
    SSL* m_Ssl = nullptr;
    bool m_Guarding = true;
    bool m_Refused = false;
    unsigned char m_Record[kRecordHeader] = {};
    std::size_t m_RecordHave = 0;
    std::size_t m_RecordLeft = 0;
    unsigned char m_RecordType = 0;
    unsigned char m_Message[kMessageHeader] = {};
    std::size_t m_MessageHave = 0;
    std::size_t m_MessageLeft = 0;
    // While a batch is open, records go to the thread's batch, not the socket.
    bool m_Batching = false;
    // The end of the last batch the socket did not take: sent before anything else.
    std::string m_Left;
    std::size_t m_LeftSent = 0;

    void Follow(const unsigned char* bytes, std::size_t count) {
        while (count > 0 && m_Guarding && !m_Refused) {
            if (m_RecordLeft == 0) {
                m_Record[m_RecordHave++] = *bytes++;
                --count;
                if (m_RecordHave == kRecordHeader) StartRecord();
                continue;
            }
            std::size_t take = count < m_RecordLeft ? count : m_RecordLeft;
            if (m_RecordType == kHandshake) FollowHandshake(bytes, take);
            bytes += take;
            count -= take;
            m_RecordLeft -= take;
        }
    }

    void StartRecord() {
        m_RecordHave = 0;
        m_RecordType = m_Record[0];
        m_RecordLeft = (std::size_t{m_Record[3]} << 8) | m_Record[4];
        // Under TLS 1.2 every record after the client's ChangeCipherSpec is
        // encrypted, its Finished too; under TLS 1.3 encrypted records have
        // a type of their own, and a ChangeCipherSpec may come before a
        // second ClientHello.
        if (m_RecordType == kChangeCipherSpec && SSL_version(m_Ssl) == TLS1_2_VERSION) m_Guarding = false;
    }

    void FollowHandshake(const unsigned char* bytes, std::size_t count) {
        while (count > 0) {
            if (m_MessageLeft == 0) {
                m_Message[m_MessageHave++] = *bytes++;
                --count;
                if (m_MessageHave < kMessageHeader) continue;
                m_MessageHave = 0;
                m_MessageLeft = (std::size_t{m_Message[1]} << 16) | (std::size_t{m_Message[2]} << 8) | m_Message[3];
                if (m_MessageLeft > kMaxClientHandshakeMessage) {
                    m_Refused = true;
                    return;
                }
                continue;
            }
            std::size_t take = count < m_MessageLeft ? count : m_MessageLeft;
            bytes += take;
            count -= take;
            m_MessageLeft -= take;
        }
    }
};

CGuard* GuardOf(BIO* bio) {
    return static_cast<CGuard*>(BIO_get_data(bio));
}

// The records of the open batch: one per thread, as a batch opens and ends
// within one write under the connection's lock, and the socket's refusal
// moves to the connection's own m_Left.
std::string& Batch() {
    thread_local std::string t_Batch;
    return t_Batch;
}

// 1 when all of `bytes` went, 0 when the socket is full (`sent` says how far
// it got), -1 when it failed (errno).
int SendAll(int fd, const char* bytes, std::size_t size, std::size_t& sent) {
    while (sent < size) {
        ssize_t count = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        sent += static_cast<std::size_t>(count);
    }
    return 1;
}

int FlushLeft(CGuard& guard) {
    if (guard.m_Left.empty()) return 1;
    int result = SendAll(guard.m_Fd, guard.m_Left.data(), guard.m_Left.size(), guard.m_LeftSent);
    if (result == 1) {
        // A connection that is not sending holds nothing.
        std::string().swap(guard.m_Left);
        guard.m_LeftSent = 0;
    }
    return result;
}

bool ShouldRetry(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int Read(BIO* bio, char* target, int size) {
    CGuard* guard = GuardOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t count = ::recv(guard->m_Fd, target, static_cast<std::size_t>(size), 0);
    if (count < 0) {
        if (ShouldRetry(errno)) BIO_set_retry_read(bio);
        return -1;
    }
    if (guard->m_Guarding) {
        guard->Follow(reinterpret_cast<const unsigned char*>(target), static_cast<std::size_t>(count));
        // OpenSSL never sees the bytes that announced the message.
        if (guard->m_Refused) {
            errno = EMSGSIZE;
            return -1;
        }
    }
    return static_cast<int>(count);
}

int Write(BIO* bio, const char* bytes, int size) {
    BIO_clear_retry_flags(bio);
    CGuard* guard = GuardOf(bio);
    if (guard->m_Batching) {
        Batch().append(bytes, static_cast<std::size_t>(size));
        return size;
    }
    // Nothing may overtake what an earlier batch left.
    if (int left = FlushLeft(*guard); left <= 0) {
        if (left == 0) errno = EAGAIN;
        if (ShouldRetry(errno)) BIO_set_retry_write(bio);
        return -1;
    }
    ssize_t count = ::send(guard->m_Fd, bytes, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (count < 0) {
        if (ShouldRetry(errno)) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(count);
}

int Puts(BIO* bio, const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    return Write(bio, text, static_cast<int>(length < INT_MAX ? length : INT_MAX));
}

long Control(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_C_GET_FD:
            if (pointer != nullptr) *static_cast<int*>(pointer) = GuardOf(bio)->m_Fd;
            return GuardOf(bio)->m_Fd;
        default:
            return 0;
    }
}

int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int Destroy(BIO* bio) {
    delete GuardOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// One method table for the life of the process, made on first use.
BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tessaloom socket");
        if (made == nullptr) return made;
        BIO_meth_set_read(made, Read);
        BIO_meth_set_write(made, Write);
        BIO_meth_set_puts(made, Puts);
        BIO_meth_set_ctrl(made, Control);
        BIO_meth_set_create(made, Create);
        BIO_meth_set_destroy(made, Destroy);
        return made;
    }();
    return method;
}

}  // namespace

BIO* NewTlsSocketBio(int fd, SSL* ssl) {
    BIO_METHOD* method = Method();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    auto* guard = new (std::nothrow) CGuard;
    if (guard == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    guard->m_Fd = fd;
    guard->m_Ssl = ssl;
    BIO_set_data(bio, guard);
    return bio;
}

void EndHandshakeGuard(BIO* bio) {
    if (CGuard* guard = GuardOf(bio)) guard->m_Guarding = false;
}

void BeginTlsBatch(BIO* bio) {
    Batch().clear();
    GuardOf(bio)->m_Batching = true;
}

int EndTlsBatch(BIO* bio) {
    CGuard* guard = GuardOf(bio);
    guard->m_Batching = false;
    std::string& batch = Batch();
    std::size_t sent = 0;
    int result = SendAll(guard->m_Fd, batch.data(), batch.size(), sent);
    if (result <= 0) {
        fprintf(stderr, "LEFT %zu of %zu\n", batch.size() - sent, batch.size());
        guard->m_Left.assign(batch, sent);
        guard->m_LeftSent = 0;
    }
    batch.clear();
    return result;
}

int FlushTlsLeft(BIO* bio) {
    return FlushLeft(*GuardOf(bio));
}

bool TlsLeftPending(BIO* bio) {
    return !GuardOf(bio)->m_Left.empty();
}

bool HandshakeGuardRefused(BIO* bio) {
    CGuard* guard = GuardOf(bio);
    return guard != nullptr && guard->m_Refused;
}

}  // namespace Platform::Http
