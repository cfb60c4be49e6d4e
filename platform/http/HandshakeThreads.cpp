#include "platform/http/HandshakeThreads.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

namespace Platform::Http {

boost::asio::ip::tcp::socket MoveSocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                                        boost::asio::io_context& target) {
    boost::asio::ip::tcp::socket moved(target);
    boost::system::error_code error;
    int fd = socket.release(error);
    if (error) return moved;
    moved.assign(protocol, fd, error);
    if (error) ::close(fd);
    return moved;
}

void OpenReactor(boost::asio::io_context& context) {
    // A timer's service is the reactor itself, which stays once made.
    boost::asio::steady_timer opener(context);
}

CHandshakeThreads::CHandshakeThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        m_Contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        m_Work.push_back(boost::asio::make_work_guard(*m_Contexts.back()));
        OpenReactor(*m_Contexts.back());
    }
    for (auto& context : m_Contexts) {
        m_Threads.emplace_back([io = context.get()] {
            ::pthread_setname_np(::pthread_self(), "tls-handshake");
            io->run();
        });
    }
}

// As with the I/O threads: a handler's exception that poll() rethrows is a
// fault that ends the program.
CHandshakeThreads::~CHandshakeThreads() {  // NOLINT(bugprone-exception-escape)
    Stop();
}

boost::asio::io_context& CHandshakeThreads::Next() {
    return *m_Contexts[m_Turn.fetch_add(1, std::memory_order_relaxed) % m_Contexts.size()];
}

void CHandshakeThreads::Stop() {
    m_Work.clear();
    for (auto& context : m_Contexts) context->stop();
    for (std::thread& thread : m_Threads) thread.join();
    m_Threads.clear();
    // Run what the closes cancelled, so every handler drops its handshake.
    for (auto& context : m_Contexts) {
        context->restart();
        context->poll();
    }
}

}  // namespace Platform::Http
