#include "platform/http/Listener.h"

#include <cerrno>

#include "platform/core/Handle.h"
#include "platform/http/HttpLayer.h"

namespace Platform::Http {

CListener::CListener(CHttpLayer& layer) : m_Layer(layer), m_Acceptor(layer.Io()), m_Retry(layer.Io()) {}

DWORD CListener::Open(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::lock_guard lock(m_Mutex);
    boost::system::error_code error;
    m_Acceptor.open(endpoint.protocol(), error);
    if (!error) m_Acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    // The IPv6 wildcard serves IPv4 clients too.
    if (!error && endpoint.address().is_v6())
        m_Acceptor.set_option(boost::asio::ip::v6_only(!endpoint.address().is_unspecified()), error);
    // Accepted sockets inherit it, which saves a system call per connection.
    if (!error) m_Acceptor.set_option(boost::asio::ip::tcp::no_delay(true), error);
    if (!error) m_Acceptor.bind(endpoint, error);
    if (!error) m_Acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (!error && !endpoint.address().is_unspecified()) m_Local = m_Acceptor.local_endpoint(error);
    if (error) {
        boost::system::error_code ignored;
        m_Acceptor.close(ignored);
        m_Closed = true;
        int code = error.value();
        if (code == EAFNOSUPPORT || code == EADDRNOTAVAIL) return ERROR_NOT_SUPPORTED;
        return Win32ErrorFromErrno(code);
    }
    Accept();
    return NO_ERROR;
}

void CListener::Accept() {
    // The new socket belongs to the next I/O thread's context.
    m_Acceptor.async_accept(m_Layer.NextIo(), m_Peer,
                            [self = shared_from_this()](const boost::system::error_code& error,
                                                        boost::asio::ip::tcp::socket socket) {
        {
            std::lock_guard lock(self->m_Mutex);
            if (self->m_Closed) return;
        }
        // Outside the listener's lock: a new connection takes locks of its own
        // and registering prefixes closes listeners while holding others. The
        // peer is read before the next accept reuses it.
        if (!error) self->m_Layer.Accepted(std::move(socket), self->m_Local ? &*self->m_Local : nullptr, self->m_Peer);
        std::lock_guard lock(self->m_Mutex);
        if (self->m_Closed) return;
        if (!error) {
            self->Accept();
            return;
        }
        // Out of descriptors or memory: try again shortly instead of spinning.
        self->m_Retry.expires_after(std::chrono::milliseconds(50));
        self->m_Retry.async_wait([self](const boost::system::error_code&) {
            std::lock_guard again(self->m_Mutex);
            if (!self->m_Closed) self->Accept();
        });
    });
}

void CListener::Close() {
    std::lock_guard lock(m_Mutex);
    m_Closed = true;
    boost::system::error_code ignored;
    m_Acceptor.close(ignored);
    m_Retry.cancel();
}

}  // namespace Platform::Http
