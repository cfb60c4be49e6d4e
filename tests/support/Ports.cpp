// Ports for test servers. A port found free by binding port 0 and closing it
// is an ephemeral port: any client connecting elsewhere may be given it as
// its source port before the server binds it. These ports come from outside
// the ephemeral range instead, and each is reserved for the process that
// took it until the process ends, so that no other test process, C++ or
// Python, takes it meanwhile.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/WinTypes.h"
#include "support/LoopbackClient.h"

namespace TestSupport {

namespace {

struct CPortRange {
    unsigned m_First = 0;
    unsigned m_Last = 0;  // 0: no room outside the ephemeral range
};

// Below the ephemeral ports, above most fixed services; above them when
// the ephemeral range starts low.
CPortRange TestPortRange() {
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    constexpr unsigned kFirst = 10000;
    constexpr unsigned kRoom = 1000;
    if (low > kFirst + kRoom) return {kFirst, low - 1};
    if (high + kRoom < 65535) return {high + 1, 65535};
    return {};
}

// One lock file shared by every test process, C++ and Python
// (tests/e2e/processes.py): a port is reserved while its byte is locked. The
// locks go with the process; the one descriptor is opened before main, so
// that tests counting descriptors around a server do not see it.
class CReservations {
  public:
    CReservations() : m_Fd(::open("/tmp/tessaloom-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
    CReservations(const CReservations&) = delete;
    CReservations& operator=(const CReservations&) = delete;
    ~CReservations() = default;  // the locks stay until the process ends

    bool Reserve(unsigned port) {
        if (m_Fd < 0) return true;  // no lock file: the bind check alone
        flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(port);
        lock.l_len = 1;
        return ::fcntl(m_Fd, F_SETLK, &lock) == 0;
    }

  private:
    int m_Fd;
};

CReservations g_Reservations;

// Nothing uses the port, at any address: the dual-stack wildcard conflicts
// with every binding of it, and without SO_REUSEADDR with the connections an
// earlier server left in TIME_WAIT too, which a test's own plain socket
// could not bind past.
bool Bindable(unsigned port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    bool bound = false;
    if (fd >= 0) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ::close(fd);
    return bound;
}

// The old way, where the range leaves no room.
std::uint16_t EphemeralPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t FreePort() {
    static std::mutex mutex;
    static std::set<unsigned> given;  // a process's own locks do not stop it
    static const CPortRange range = TestPortRange();
    static unsigned next = 0;
    std::lock_guard lock(mutex);
    if (range.m_Last == 0) return EphemeralPort();
    const unsigned count = range.m_Last - range.m_First + 1;
    // Each process starts somewhere else, so that processes rarely try the
    // same ports.
    if (next == 0) next = std::random_device{}() % count + 1;
    for (unsigned tried = 0; tried < count; ++tried) {
        unsigned port = range.m_First + next++ % count;
        if (given.count(port) != 0 || !g_Reservations.Reserve(port)) continue;
        given.insert(port);
        if (Bindable(port)) return static_cast<std::uint16_t>(port);
    }
    throw std::runtime_error("no free test port");
}

bool PortInUse(std::uint32_t code) {
    return code == ERROR_SHARING_VIOLATION ||
           code == static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
}

}  // namespace TestSupport
