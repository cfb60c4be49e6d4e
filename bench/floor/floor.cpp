// The request path's hand-overs and nothing else, on real loopback sockets:
// I/O threads read requests and hand them to one receiving thread, which
// copies each into a fresh request-sized shared buffer and hands it to a pool
// of workers, which send a prebuilt response. What it costs is what the
// server's shape costs before any HTTP work; bench/floor runs it under wrk.
//
//   floor --port P [--io N] [--workers N] [--spin POLLS] [--batch 0|1]
//         [--pool-wake sleeping|none-awake] [--rearm 0|1] [--body BYTES]
//
// --spin: polls of the queue a consumer makes before it sleeps (0: none).
// --batch: the receiving thread takes every ready request per wake.
// --pool-wake: a submission wakes a sleeping worker whenever one sleeps, or
//   only when no worker is awake (a worker that takes a task and sees more
//   wakes the next).
// --rearm: the connection is registered one-shot and re-armed with
//   epoll_ctl after every response, as a reactor does for a readiness wait.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct COptions {
    int m_Port = 0;
    int m_Io = 1;
    int m_Workers = 4;
    int m_Spin = 0;
    bool m_Batch = false;
    bool m_NoneAwake = false;
    bool m_Rearm = false;
    int m_Body = 727;
};
COptions g_Options;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A mutex, a deque and a condition variable; the producer wakes a consumer
// only when one sleeps (or, with noneAwake, only when no consumer is awake).
template <typename T>
class CQueue {
  public:
    CQueue(int spin, bool noneAwake, int consumers) : m_Spin(spin), m_NoneAwake(noneAwake), m_Awake(consumers) {}

    void Push(T&& item) {
        bool wake = false;
        {
            std::lock_guard lock(m_Mutex);
            m_Items.push_back(std::move(item));
            m_Size.store(m_Items.size(), std::memory_order_relaxed);
            wake = m_Sleepers > 0 && (!m_NoneAwake || m_Awake == 0);
        }
        if (wake) m_Ready.notify_one();
    }

    // Takes one item, or with `all` every item that is ready.
    void Pop(std::vector<T>& out, bool all) {
        for (int i = 0; i < m_Spin && m_Size.load(std::memory_order_relaxed) == 0; ++i) CpuRelax();
        bool chain = false;
        {
            std::unique_lock lock(m_Mutex);
            while (m_Items.empty()) {
                ++m_Sleepers;
                --m_Awake;
                m_Ready.wait(lock);
                ++m_Awake;
                --m_Sleepers;
            }
            do {
                out.push_back(std::move(m_Items.front()));
                m_Items.pop_front();
            } while (all && !m_Items.empty());
            m_Size.store(m_Items.size(), std::memory_order_relaxed);
            chain = m_NoneAwake && !m_Items.empty() && m_Sleepers > 0;
        }
        if (chain) m_Ready.notify_one();
    }

  private:
    const int m_Spin;
    const bool m_NoneAwake;
    std::mutex m_Mutex;
    std::condition_variable m_Ready;
    std::deque<T> m_Items;
    std::atomic<std::size_t> m_Size{0};
    int m_Sleepers = 0;
    int m_Awake;
};

struct CArrived {
    int m_Fd;
    int m_Epoll;
    unsigned m_Length;
    char m_Bytes[256];
};

struct CTask {
    int m_Fd;
    int m_Epoll;
    std::shared_ptr<std::vector<char>> m_Buffer;
};

std::string g_Response;
std::unique_ptr<CQueue<CArrived>> g_Arrived;
std::unique_ptr<CQueue<CTask>> g_Tasks;

int Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("floor: listen");
        std::exit(1);
    }
    return fd;
}

// Requests in `bytes`: one per blank line that ends a head (wrk does not
// pipeline, and its requests have no body).
unsigned CountHeads(const char* bytes, std::size_t length) {
    unsigned heads = 0;
    for (std::size_t i = 3; i < length; ++i)
        if (bytes[i] == '\n' && bytes[i - 1] == '\r' && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') ++heads;
    return heads;
}

void IoThread() {
    int listener = Listen(g_Options.m_Port);
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    const std::uint32_t connectionEvents = g_Options.m_Rearm ? (EPOLLIN | EPOLLONESHOT) : (EPOLLIN | EPOLLET);
    std::vector<epoll_event> events(256);
    char buffer[4096];
    for (;;) {
        int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    epoll_event add{};
                    add.events = connectionEvents;
                    add.data.fd = client;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &add);
                }
                continue;
            }
            // A read shorter than the buffer emptied the socket: the next
            // bytes raise a new edge, so no read needs to find EAGAIN.
            for (;;) {
                ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
                if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(fd);
                    break;
                }
                if (count < 0) break;
                unsigned heads = CountHeads(buffer, static_cast<std::size_t>(count));
                for (unsigned h = 0; h < heads; ++h) {
                    CArrived arrived;
                    arrived.m_Fd = fd;
                    arrived.m_Epoll = epoll;
                    arrived.m_Length = static_cast<unsigned>(std::min<ssize_t>(count, sizeof arrived.m_Bytes));
                    std::memcpy(arrived.m_Bytes, buffer, arrived.m_Length);
                    g_Arrived->Push(std::move(arrived));
                }
                if (static_cast<std::size_t>(count) < sizeof buffer) break;
            }
        }
    }
}

// The application's receiving thread: one fresh buffer of the request's
// first size per request, one task per request.
void ReceivingThread() {
    std::vector<CArrived> taken;
    for (;;) {
        taken.clear();
        g_Arrived->Pop(taken, g_Options.m_Batch);
        for (CArrived& arrived : taken) {
            auto buffer = std::make_shared<std::vector<char>>(2912);
            std::memcpy(buffer->data(), arrived.m_Bytes, arrived.m_Length);
            g_Tasks->Push(CTask{arrived.m_Fd, arrived.m_Epoll, std::move(buffer)});
        }
    }
}

void Worker() {
    std::vector<CTask> taken;
    for (;;) {
        taken.clear();
        g_Tasks->Pop(taken, false);
        for (CTask& task : taken) {
            (void)::send(task.m_Fd, g_Response.data(), g_Response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (g_Options.m_Rearm) {
                epoll_event again{};
                again.events = EPOLLIN | EPOLLONESHOT;
                again.data.fd = task.m_Fd;
                ::epoll_ctl(task.m_Epoll, EPOLL_CTL_MOD, task.m_Fd, &again);
            }
            task.m_Buffer.reset();
        }
    }
}

bool Parse(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port")
            g_Options.m_Port = std::atoi(value);
        else if (name == "--io")
            g_Options.m_Io = std::atoi(value);
        else if (name == "--workers")
            g_Options.m_Workers = std::atoi(value);
        else if (name == "--spin")
            g_Options.m_Spin = std::atoi(value);
        else if (name == "--batch")
            g_Options.m_Batch = std::atoi(value) != 0;
        else if (name == "--pool-wake")
            g_Options.m_NoneAwake = std::string(value) == "none-awake";
        else if (name == "--rearm")
            g_Options.m_Rearm = std::atoi(value) != 0;
        else if (name == "--body")
            g_Options.m_Body = std::atoi(value);
        else
            return false;
    }
    return g_Options.m_Port > 0 && g_Options.m_Io > 0 && g_Options.m_Workers > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!Parse(argc, argv)) {
        std::fprintf(stderr,
                     "usage: floor --port P [--io N] [--workers N] [--spin POLLS] [--batch 0|1] "
                     "[--pool-wake sleeping|none-awake] [--rearm 0|1] [--body BYTES]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::string body(static_cast<std::size_t>(g_Options.m_Body), 'x');
    g_Response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nServer: floor\r\nDate: Sat, 02 Jan 2027 10:00:00 GMT\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    g_Arrived = std::make_unique<CQueue<CArrived>>(g_Options.m_Spin, false, 1);
    g_Tasks = std::make_unique<CQueue<CTask>>(g_Options.m_Spin, g_Options.m_NoneAwake, g_Options.m_Workers);
    std::vector<std::thread> threads;
    for (int i = 0; i < g_Options.m_Workers; ++i) threads.emplace_back(Worker);
    threads.emplace_back(ReceivingThread);
    for (int i = 0; i < g_Options.m_Io; ++i) threads.emplace_back(IoThread);
    for (auto& thread : threads) thread.join();
}
