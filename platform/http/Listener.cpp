#include "platform/http/Listener.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/core/Handle.h"
#include "platform/http/HandshakeThreads.h"
#include "platform/http/HttpLayer.h"

namespace Platform::Http {

CListener::CListener(CHttpLayer& layer, CHandshakeThreads* handshakes) : m_Layer(layer), m_Handshakes(handshakes) {}

namespace {

using CReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// One socket as every listener of the layer opens it, bound, not listening.
void Bind(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint, bool reusePort,
          boost::system::error_code& error) {
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error && reusePort) acceptor.set_option(CReusePort(true), error);
    // The IPv6 wildcard serves IPv4 clients too.
    if (!error && endpoint.address().is_v6())
        acceptor.set_option(boost::asio::ip::v6_only(!endpoint.address().is_unspecified()), error);
    // Accepted sockets inherit it, which saves a system call per connection.
    if (!error) acceptor.set_option(boost::asio::ip::tcp::no_delay(true), error);
    if (!error) acceptor.bind(endpoint, error);
}

}  // namespace

DWORD CListener::Open(const boost::asio::ip::tcp::endpoint& endpoint) {
    Tessaloom::CMutexLock lock(m_Mutex);
    // With several I/O threads every one listens on a socket of its own in
    // one SO_REUSEPORT group, so that the kernel hands each connection to one
    // thread and wakes only that one. Another socket could join such a group
    // (another process of the same user); first a socket that does not share
    // must be able to take the address, so that a taken address is refused
    // as it is with one I/O thread.
    const bool shared = m_Layer.IoCount() > 1;
    boost::system::error_code error;
    if (shared && endpoint.port() != 0) {
        boost::asio::ip::tcp::acceptor probe(m_Layer.IoAt(0));
        Bind(probe, endpoint, false, error);
        boost::system::error_code ignored;
        probe.close(ignored);
    }
    boost::asio::ip::tcp::endpoint bound = endpoint;
    for (std::size_t i = 0; !error && i < m_Layer.IoCount(); ++i) {
        auto acceptor = std::make_unique<CAcceptor>(m_Layer.IoAt(i));
        Bind(acceptor->m_Acceptor, bound, shared, error);
        if (!error) acceptor->m_Acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
        // A port chosen by the system is the port of them all.
        if (!error && i == 0) bound.port(acceptor->m_Acceptor.local_endpoint(error).port());
        if (!error && i == 0 && !endpoint.address().is_unspecified())
            m_Local = acceptor->m_Acceptor.local_endpoint(error);
        m_Acceptors.push_back(std::move(acceptor));
    }
    if (error) {
        CloseAll();
        int code = error.value();
        if (code == EAFNOSUPPORT || code == EADDRNOTAVAIL) return ERROR_NOT_SUPPORTED;
        return Win32ErrorFromErrno(code);
    }
    for (auto& each : m_Acceptors) Accept(*each);
    return NO_ERROR;
}

void CListener::Accept(CAcceptor& acceptor) {
    // The new socket belongs to the accepting thread's own context, or over
    // TLS to the handshake thread whose turn it is: moved there later, it
    // would be registered with the accepting thread's reactor and taken off
    // again. The acceptor lives as long as the listener, which the handler
    // holds.
    boost::asio::any_io_executor target =
        m_Handshakes != nullptr ? m_Handshakes->Next().get_executor() : acceptor.m_Io.get_executor();
    acceptor.m_Acceptor.async_accept(
        target, acceptor.m_Peer,
        [self = shared_from_this(), &acceptor](const boost::system::error_code& error,
                                               boost::asio::ip::tcp::socket socket) {
            {
                Tessaloom::CMutexLock lock(self->m_Mutex);
                if (self->m_Closed) return;
            }
            // Outside the listener's lock: a new connection takes locks of its
            // own and registering prefixes closes listeners while holding
            // others. The peer is read before the next accept reuses it.
            const boost::asio::ip::tcp::endpoint* local = self->m_Local ? &*self->m_Local : nullptr;
            if (!error && self->m_Handshakes != nullptr)
                self->m_Layer.AcceptedTls(std::move(socket), acceptor.m_Io, local, acceptor.m_Peer);
            else if (!error)
                self->m_Layer.Accepted(std::move(socket), local, acceptor.m_Peer);
            Tessaloom::CMutexLock lock(self->m_Mutex);
            if (self->m_Closed) return;
            if (!error) {
                self->Accept(acceptor);
                return;
            }
            // Out of descriptors or memory: try again shortly instead of spinning.
            acceptor.m_Retry.expires_after(std::chrono::milliseconds(50));
            acceptor.m_Retry.async_wait([self, &acceptor](const boost::system::error_code&) {
                Tessaloom::CMutexLock again(self->m_Mutex);
                if (!self->m_Closed) self->Accept(acceptor);
            });
        });
}

void CListener::Close() {
    Tessaloom::CMutexLock lock(m_Mutex);
    CloseAll();
}

void CListener::CloseAll() {
    m_Closed = true;
    for (auto& each : m_Acceptors) {
        boost::system::error_code ignored;
        each->m_Acceptor.close(ignored);
        each->m_Retry.cancel();
    }
}

}  // namespace Platform::Http
