/*
 * Speaks just enough HTTP/1.1 over blocking IPv4 sockets for a test to send raw bytes and take a
 * response apart. Received bytes gather in m_Pending through Fill; Read cuts one response off the
 * front and leaves the rest for the next call, while Exchange drains the connection to its end and
 * parses what has gathered. Both share ParseHead, which stores header names in lower case. Socket
 * failures in the client come back as false or status 0, while the port holder throws.
 */
#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The status line and header lines of `head` (which ends in the blank line).
bool ParseHead(const std::string& head, CResponse& response) {
    response.m_Head = head;
    std::size_t lineEnd = response.m_Head.find("\r\n");
    std::string statusLine = response.m_Head.substr(0, lineEnd);
    // The code sits at offsets 9 to 11, so 12 characters are the least that hold it: "HTTP/1.1 404
    // Not Found" gives 404, and the reason starts at 13.
    if (statusLine.size() < 12) return false;
    response.m_Status = std::atoi(statusLine.substr(9, 3).c_str());
    response.m_Reason = statusLine.size() > 13 ? statusLine.substr(13) : std::string();
    std::size_t position = lineEnd + 2;
    // The last two bytes are the blank line, where the loop must stop. A repeated header keeps its
    // last value.
    while (position < response.m_Head.size() - 2) {
        std::size_t next = response.m_Head.find("\r\n", position);
        std::string line = response.m_Head.substr(position, next - position);
        std::size_t colon = line.find(':');
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.m_Headers[name] = value;
        position = next + 2;
    }
    return true;
}

}  // namespace

// The name is looked up as given, so it must be in lower case. A missing header and an empty one
// look the same here.
std::string CResponse::Header(const std::string& name) const {
    auto it = m_Headers.find(name);
    return it == m_Headers.end() ? std::string() : it->second;
}

bool CResponse::HasHeader(const std::string& name) const {
    return Has(Lower(name));
}

CClient::CClient(std::uint16_t port, const char* address) {
    m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{20, 0};  // a safety net against a hung test, not a measurement
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(m_Fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    m_Connected = ::connect(m_Fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
}

CClient::~CClient() {
    if (m_Fd >= 0) ::close(m_Fd);
}

bool CClient::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
        ssize_t count = ::send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool CClient::Read(CResponse& response, bool headRequest) {
    response = CResponse{};
    std::size_t end;
    // Looks before receiving, since an earlier read may already have brought in the next response.
    while ((end = m_Pending.find("\r\n\r\n")) == std::string::npos)
        if (!Fill()) return false;
    std::string head = m_Pending.substr(0, end + 4);
    m_Pending.erase(0, end + 4);
    if (!ParseHead(head, response)) return false;
    // These carry no body whatever their headers say; waiting for a HEAD response's Content-Length
    // would stall. A 1xx counts as a response of its own, so the final one takes another call.
    if (headRequest || response.m_Status == 204 || response.m_Status == 304 || response.m_Status < 200) return true;
    if (response.Has("content-length")) {
        std::size_t length = std::stoull(response.Header("content-length"));
        while (m_Pending.size() < length)
            if (!Fill()) return false;
        response.m_Body = m_Pending.substr(0, length);
        m_Pending.erase(0, length);
        return true;
    }
    if (response.Header("transfer-encoding") == "chunked") {
        for (;;) {
            std::size_t line;
            while ((line = m_Pending.find("\r\n")) == std::string::npos)
                if (!Fill()) return false;
            std::size_t size = std::stoull(m_Pending.substr(0, line), nullptr, 16);
            // Size line, data and both line ends must be in before the cut: "5\r\nhello\r\n" needs
            // 1 + 2 + 5 + 2 = 10 bytes, with the data at offset 3.
            while (m_Pending.size() < line + 2 + size + 2)
                if (!Fill()) return false;
            response.m_Body += m_Pending.substr(line + 2, size);
            m_Pending.erase(0, line + 2 + size + 2);
            if (size == 0) return true;
        }
    }
    while (Fill()) {
    }
    response.m_Body = m_Pending;
    m_Pending.clear();
    return true;
}

bool CClient::ReadsEnd() {
    while (Fill()) {
    }
    return m_Ended;
}

bool CClient::Fill() {
    char chunk[65536];
    ssize_t count = ::recv(m_Fd, chunk, sizeof chunk, 0);
    if (count <= 0) {
        // A close or a reset counts as the end; a receive timeout does not, which is how ReadsEnd
        // tells them apart.
        m_Ended = count == 0 || errno == ECONNRESET;
        return false;
    }
    m_Pending.append(chunk, static_cast<std::size_t>(count));
    return true;
}

void CClient::CloseAndWaitForServer() {
    ::shutdown(m_Fd, SHUT_WR);
    for (int i = 0; i < 10000; ++i) {
        tcp_info info{};
        socklen_t length = sizeof info;
        // FIN_WAIT2 means the peer's side has acknowledged our FIN. The wait gives up after about
        // ten seconds and closes anyway.
        if (::getsockopt(m_Fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_FIN_WAIT2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Close();
}

void CClient::Reset() {
    // Lingering for zero seconds makes close send a reset instead of a FIN.
    linger hard{1, 0};
    ::setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void CClient::Close() {
    if (m_Fd >= 0) ::close(m_Fd);
    // Keeps the destructor from closing a descriptor number that may by then belong to another
    // socket.
    m_Fd = -1;
}

std::string Prefix(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string Request(const std::string& verb, const std::string& target, std::uint16_t port,
                    const std::string& extraHeaders) {
    return verb + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
           extraHeaders + "\r\n";
}

CResponse Exchange(std::uint16_t port, const std::string& request) {
    CResponse response;
    CClient client(port);
    if (!client.Connected()) return response;
    client.Send(request);
    // Relies on the server closing, which Request asks for. Content-Length is not consulted, so a
    // response cut short shows as a short body.
    client.ReadsEnd();
    const std::string& data = client.Pending();
    std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0) return response;
    if (!ParseHead(data.substr(0, end + 4), response)) return CResponse{};
    response.m_Body = data.substr(end + 4);
    return response;
}

void SendAndReset(std::uint16_t port, const std::string& request) {
    CClient client(port);
    if (client.Connected()) client.Send(request);
    client.Reset();
}

CPortHolder::CPortHolder(std::uint16_t port) {
    m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_Socket, 4) != 0) {
        throw std::runtime_error("cannot hold the port");
    }
}

CPortHolder::~CPortHolder() {
    ::close(m_Socket);
}

}  // namespace TestSupport
