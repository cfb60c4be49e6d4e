// The raw HTTP/1.1 client of the tests that talk to a server on 127.0.0.1:
// a connection that sends bytes as they are and reads responses byte for
// byte, and one-shot exchanges on top of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace TestSupport {

// A parsed response as the client saw it.
struct CResponse {
    int m_Status = 0;  // 0: no response at all (connection closed first)
    std::string m_Reason;
    std::string m_Head;                            // status line and headers, with the blank line
    std::map<std::string, std::string> m_Headers;  // lower-case names
    std::string m_Body;
    bool Has(const std::string& name) const { return m_Headers.count(name) != 0; }
    std::string Header(const std::string& name) const;
    // Any case.
    bool HasHeader(const std::string& name) const;
};

// A TCP port that nothing listens on, outside the ephemeral range (so no
// client is given it as its source port) and reserved for this process (so
// no other test process takes it): it stays free until a server of this
// process binds it. Every call gives another port.
std::uint16_t FreePort();

// Whether a failed start (a Win32 code or its HRESULT) was a port in use,
// after which a test starts again on another port.
bool PortInUse(std::uint32_t code);

// Runs `start(port)` (which returns a Win32 code or an HRESULT) on free
// ports until the port was not in use, and returns its last result.
template <class FStart>
auto StartOnFreePort(std::uint16_t& port, FStart start) {
    for (int attempt = 1;; ++attempt) {
        port = FreePort();
        auto result = start(port);
        if (!PortInUse(static_cast<std::uint32_t>(result)) || attempt == 20) return result;
    }
}

class CClient {
  public:
    explicit CClient(std::uint16_t port, const char* address = "127.0.0.1");
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;
    ~CClient();

    bool Connected() const { return m_Connected; }
    int Fd() const { return m_Fd; }

    bool Send(const std::string& bytes);

    // Reads one response. False when the connection ended first.
    bool Read(CResponse& response, bool headRequest = false);

    // True when the server has closed the connection (after what it sent).
    bool ReadsEnd();
    const std::string& Pending() const { return m_Pending; }

    bool Fill();

    // Closes its side and returns once the server's kernel has acknowledged
    // that (the socket is in FIN-WAIT-2), so the server can see it.
    void CloseAndWaitForServer();

    // Closes with a reset, which the server notices at once.
    void Reset();

    // Closes with a FIN, as a client that leaves politely does.
    void Close();

  private:
    int m_Fd = -1;
    bool m_Connected = false;
    bool m_Ended = false;
    std::string m_Pending;
};

std::string Prefix(std::uint16_t port);

// Sends the bytes as they are and reads one response, until the server closes.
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
