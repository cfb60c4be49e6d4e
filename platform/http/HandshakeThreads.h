// The threads that run TLS handshakes: one I/O context each, as many as the
// processors by default. A full handshake is mostly the server's signature,
// hundreds of microseconds of one processor, where a plain request takes a
// few: on the few I/O threads every handshake waited behind the others, and
// the I/O threads' requests behind them. An I/O thread accepts a
// handshake's socket into one of these threads' contexts, and the socket
// moves back to that I/O thread once the handshake is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace Platform::Http {

// `socket` goes to `target`'s reactor; the descriptor and its state stay as
// they are. Nothing may wait on the socket. On failure the descriptor is
// closed and the socket returned is not open.
boost::asio::ip::tcp::socket MoveSocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                                        boost::asio::io_context& target);

// Opens `context`'s reactor (its epoll, event and timer descriptors) now, not
// with the first socket or timer that uses it: a context that first serves
// a socket later would otherwise add descriptors to a process that has
// settled, which looks like a leak to anyone who counts them.
void OpenReactor(boost::asio::io_context& context);

class CHandshakeThreads {
  public:
    explicit CHandshakeThreads(unsigned count);
    CHandshakeThreads(const CHandshakeThreads&) = delete;
    CHandshakeThreads& operator=(const CHandshakeThreads&) = delete;
    // Stops and joins the threads if Stop has not.
    ~CHandshakeThreads();  // NOLINT(bugprone-exception-escape): see the definition

    // The context for the next handshake, in turn: a handshake's work comes in
    // bursts of one signature, so turns spread it as well as any measure.
    // From any thread.
    boost::asio::io_context& Next();
    // Once nothing new is posted: runs what is left, then joins the threads.
    void Stop();

  private:
    using CWork = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    // Fixed by the constructor until Stop, which the owner calls once.
    std::vector<std::unique_ptr<boost::asio::io_context>> m_Contexts;
    std::vector<CWork> m_Work;
    std::vector<std::thread> m_Threads;
    std::atomic<std::size_t> m_Turn{0};
};

}  // namespace Platform::Http
