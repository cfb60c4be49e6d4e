#include "server/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace TestSupport {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
    // Port 0 is allowed and lets the kernel choose when the address is bound.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string Lower(std::string text) {
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// The line break and colon make the whole name match, so "Type" does not find "Content-Type:". The
// first header qualifies too, as the status line stands before it.
bool CResponse::HasHeader(const std::string& name) const {
    return Lower(m_Head).find("\r\n" + Lower(name) + ":") != std::string::npos;
}

std::uint16_t FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) throw std::runtime_error("bind");
    // Reads back the port the kernel chose for the bind to port 0.
    socklen_t length = sizeof(address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

std::string Prefix(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string Request(const std::string& verb, const std::string& target, std::uint16_t port,
                    const std::string& extraHeaders) {
    // Connection: close makes the server end the connection, which is what ends the read loop in
    // Exchange. The last line break forms the blank line after the headers.
    return verb + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
}

CResponse Exchange(std::uint16_t port, const std::string& request) {
    CResponse response;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(s);
        return response;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would kill the test process.
        ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string data;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(s, chunk, sizeof(chunk), 0);
        // Zero is the server's close and a negative value an error such as a reset; what arrived
        // before is still parsed.
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(s);

    std::size_t end = data.find("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the status is the 3 characters
    // from index 9. An incomplete head leaves the status at 0.
    if (end == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0) return response;
    response.m_Head = data.substr(0, end);
    response.m_Body = data.substr(end + 4);
    response.m_Status = std::stoi(data.substr(9, 3));
    return response;
}

void SendAndReset(std::uint16_t port, const std::string& request) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
        // normal shutdown.
        linger reset{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    ::close(s);
}

CPortHolder::CPortHolder(std::uint16_t port) {
    m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    // Throws so that no test goes on believing the port is taken when it is not.
    if (::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_Socket, 4) != 0) {
        throw std::runtime_error("cannot hold the port");
    }
}

CPortHolder::~CPortHolder() { ::close(m_Socket); }

}  // namespace TestSupport
