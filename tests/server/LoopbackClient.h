// A minimal HTTP/1.1 client for the server tests: one request per connection
// on 127.0.0.1, the whole response read until the server closes or the
// Content-Length is complete.
#pragma once

#include <cstdint>
#include <string>

namespace TestSupport {

struct CResponse {
    int m_Status = 0;        // 0: no response at all (connection closed first)
    std::string m_Head;      // status line and headers, without the blank line
    std::string m_Body;
    bool HasHeader(const std::string& name) const;
};

// An unused loopback TCP port (bound once, then released).
std::uint16_t FreePort();

std::string Prefix(std::uint16_t port);

// Sends the bytes as they are and reads one response.
CResponse Exchange(std::uint16_t port, const std::string& request);

// Sends the bytes and resets the connection at once, without reading.
void SendAndReset(std::uint16_t port, const std::string& request);

// "<verb> <target> HTTP/1.1" with Host and Connection: close, plus extra
// header lines (each ending in \r\n).
std::string Request(const std::string& verb, const std::string& target, std::uint16_t port,
                    const std::string& extraHeaders = {});

// A TCP socket listening on the port until destroyed.
class CPortHolder {
public:
    explicit CPortHolder(std::uint16_t port);
    ~CPortHolder();
    CPortHolder(const CPortHolder&) = delete;
    CPortHolder& operator=(const CPortHolder&) = delete;

private:
    int m_Socket = -1;
};

}  // namespace TestSupport
