// One connection's life and its transport: construction and start, the reads
// through the socket or its TLS session, the wake a queued request owes, and
// what it charges to the layer. Each phase's work has a file of its own (see
// Connection.h).
#include "platform/http/Connection.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionParts.h"
#include "platform/http/RequestParser.h"
#include "platform/http/RequestQueue.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

CConnection::CConnection(CConnectionHost& host, boost::asio::ip::tcp::socket socket)
    : m_Host(host),
      m_Socket(std::move(socket)),
      m_Sweep(host.SweepFor(m_Socket.get_executor())),
      m_Executor(m_Socket.get_executor()),
      m_Output() {}

CConnection::~CConnection() {
    EndBulk();
    m_Sweep.Remove(*this);
    SetUnanswered(false);
    ReleaseCharges();
}

// The connection is in the layer's table already, where a close may reach it.
void CConnection::SetSecure(std::unique_ptr<CTlsStream> tls) {
    CMutexLock lock(m_Mutex);
    m_Tls = std::move(tls);
}

// ---------------------------------------------------------------- transport

ssize_t CConnection::Receive(void* target, std::size_t size) {
    if (m_Tls) return m_Tls->Read(target, size);
    return ::recv(m_Fd, target, size, MSG_DONTWAIT);
}

// Over TLS: the read is tried at once (OpenSSL may hold the bytes already),
// and a wait for the socket precedes each retry. Its completion is posted,
// as the socket's own would be, since the caller holds the lock.
void CConnection::ReadSome(char* target, std::size_t size, bool body) {
    if (!m_Tls) {
        m_Socket.async_read_some(boost::asio::buffer(target, size),
                                 [self = Self(), body](const boost::system::error_code& error, std::size_t count) {
                                     self->Complete(EOperation::Read, error,
                                                    body ? &CConnection::OnBodyRead : &CConnection::OnRead, count);
                                 });
        return;
    }
    ssize_t count = m_Tls->Read(target, size);
    if (count < 0 && WouldBlock(errno)) {
        m_Socket.async_wait(
            m_Tls->WantsWrite() ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
            [self = Self(), target, size, body](const boost::system::error_code& error) {
                self->OnTlsReadable(error, target, size, body);
            });
        return;
    }
    boost::system::error_code error;
    if (count == 0) error = boost::asio::error::eof;
    if (count < 0) error = boost::asio::error::connection_reset;
    std::size_t read = count > 0 ? static_cast<std::size_t>(count) : 0;
    boost::asio::post(m_Socket.get_executor(), [self = Self(), error, read, body] {
        self->Complete(EOperation::Read, error, body ? &CConnection::OnBodyRead : &CConnection::OnRead, read);
    });
}

// The read is still pending while it waits for the socket: it is retried,
// and only its failure completes it.
void CConnection::OnTlsReadable(const boost::system::error_code& error, char* target, std::size_t size, bool body) {
    CMutexLock lock(m_Mutex);
    if (m_Phase != EPhase::Dead && !error) return ReadSome(target, size, body);
    m_ReadPending = false;
    Abort();
}

CConnection::CWake::~CWake() {
    if (m_Queue != nullptr) m_Queue->Wake();
}

// The socket comes with TCP_NODELAY from its listener, and its addresses from
// accept: each system call saved here is saved on every connection. It runs
// on the I/O thread that accepted the connection, which is the connection's.
void CConnection::Start(std::uint32_t slot, HTTP_CONNECTION_ID id, const boost::asio::ip::tcp::endpoint* knownLocal,
                        const boost::asio::ip::tcp::endpoint& remote) {
    CWake wake;
    CMutexLock lock(m_Mutex);
    m_Slot = slot;
    m_ConnectionId = id;
    boost::system::error_code error;
    m_Socket.non_blocking(true, error);
    m_Fd = m_Socket.native_handle();
    boost::asio::ip::tcp::endpoint local = knownLocal != nullptr ? *knownLocal : m_Socket.local_endpoint(error);
    if (error) {
        Abort();
        return;
    }
    StoreAddress(local, m_Local, m_LocalLength);
    StoreAddress(remote, m_Remote, m_RemoteLength);
    m_LocalPort = local.port();
    wake = ProcessHead();
}

// ---------------------------------------------------------------- charges

bool CConnection::ChargeBuffers(std::size_t readCapacity, std::size_t bodyCapacity, bool force) {
    std::uint64_t wanted = (readCapacity > kInitialBuffer ? readCapacity - kInitialBuffer : 0) + bodyCapacity;
    // The count is shared by every thread: no change, no write to it.
    if (wanted == m_Charged) return true;
    if (wanted > m_Charged) {
        if (!m_Host.ChargePending(wanted - m_Charged, force)) return false;
    } else {
        m_Host.ReleasePending(m_Charged - wanted);
    }
    m_Charged = wanted;
    return true;
}

void CConnection::ReleaseCharges() {
    m_Host.ReleasePending(m_Charged);
    m_Charged = 0;
}

void CConnection::SetUnanswered(bool unanswered) {
    if (m_Unanswered == unanswered) return;
    m_Unanswered = unanswered;
    m_Host.CountUnanswered(unanswered);
}

}  // namespace Platform::Http
