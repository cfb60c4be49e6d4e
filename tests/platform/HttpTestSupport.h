// Shared by the HTTP layer's contract tests: a layer started on a loopback
// port with one queue, an application thread answering from it, and a raw
// socket client that reads responses byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpApi.h"

namespace HttpTest {

// Makes one UTF-16 unit from each byte and decodes no UTF-8, so it suits ASCII text such as the
// URL prefixes.
inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// ASCII as is, every other UTF-16 unit as \uXXXX, so tests see exact units.
inline std::string Narrow(const char16_t* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < 0x80) {
            out.push_back(static_cast<char>(text[i]));
        } else {
            // Six characters and the terminator fit in the 8 bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(text[i]));
            out += escape;
        }
    }
    return out;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname then tells which one. The
// socket is closed again so that the server can bind the port itself.
inline std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A parsed response as the client saw it.
struct CResponse {
    int m_Status = 0;
    std::string m_Reason;
    std::string m_Head;
    // A header sent more than once keeps its last value only.
    std::map<std::string, std::string> m_Headers;  // lower-case names
    std::string m_Body;
    bool Has(const std::string& name) const { return m_Headers.count(name) != 0; }
    // Gives an empty string for a missing header as well as for an empty one; Has tells them
    // apart.
    std::string Header(const std::string& name) const {
        auto it = m_Headers.find(name);
        return it == m_Headers.end() ? std::string() : it->second;
    }
};

// Owns one blocking socket. Received bytes collect in m_Pending and Read takes away just the
// response it parsed, so whatever follows, such as the next pipelined response, waits there for
// the next call.
class CClient {
  public:
    explicit CClient(std::uint16_t port, const char* address = "127.0.0.1") {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{20, 0};  // a safety net against a hung test, not a measurement
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(m_Fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Small pieces go out at once and are not held back to be merged with later ones, which
        // matters to tests that send partial requests.
        int one = 1;
        ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &target.sin_addr);
        // A failed connection is only recorded, so a test has to ask Connected() or see a later
        // call fail.
        m_Connected = ::connect(m_Fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;
    ~CClient() {
        if (m_Fd >= 0) ::close(m_Fd);
    }

    bool Connected() const { return m_Connected; }
    int Fd() const { return m_Fd; }

    bool Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error result, where SIGPIPE would otherwise end the
            // whole test process.
            ssize_t count = ::send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Reads one response. False when the connection ended first.
    bool Read(CResponse& response, bool headRequest = false) {
        // Tests reuse one object for several responses, so nothing of the former one may remain.
        response = CResponse{};
        std::size_t end;
        while ((end = m_Pending.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return false;
        response.m_Head = m_Pending.substr(0, end + 4);
        m_Pending.erase(0, end + 4);
        std::size_t lineEnd = response.m_Head.find("\r\n");
        std::string statusLine = response.m_Head.substr(0, lineEnd);
        // "HTTP/1.1 200" has 12 characters: the status is at positions 9 to 11 and the reason, if
        // there is one, starts at 13.
        if (statusLine.size() < 12) return false;
        response.m_Status = std::atoi(statusLine.substr(9, 3).c_str());
        response.m_Reason = statusLine.size() > 13 ? statusLine.substr(13) : std::string();
        std::size_t position = lineEnd + 2;
        // The last two bytes of the head are the empty line's CRLF, so the loop stops before
        // taking that for a header.
        while (position < response.m_Head.size() - 2) {
            std::size_t next = response.m_Head.find("\r\n", position);
            std::string line = response.m_Head.substr(position, next - position);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.m_Headers[name] = value;
            position = next + 2;
        }
        // These responses have no body whatever their headers say; waiting for the announced
        // length would hang or swallow the next response. An interim 1xx is returned as a response
        // of its own, and the caller reads again for the final one.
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
                // A chunk is its size line, CRLF, the data and CRLF. For "5\r\nhello\r\n" line is
                // 1, so 1 + 2 + 5 + 2 = 10 bytes must be there before the data is taken.
                while (m_Pending.size() < line + 2 + size + 2)
                    if (!Fill()) return false;
                response.m_Body += m_Pending.substr(line + 2, size);
                m_Pending.erase(0, line + 2 + size + 2);
                // The closing "0\r\n\r\n" was removed just above like any other chunk, so
                // m_Pending now starts at the next response. This holds for responses without
                // trailer fields.
                if (size == 0) return true;
            }
        }
        // With neither a length nor chunks, the body is everything up to the end of the
        // connection.
        while (Fill()) {
        }
        response.m_Body = m_Pending;
        m_Pending.clear();
        return true;
    }

    // True when the server has closed the connection (after what it sent).
    bool ReadsEnd() {
        // What arrives on the way stays in m_Pending, where a test can check that nothing more was
        // sent. If the server keeps the connection open, the receive timeout ends the loop and the
        // result is false.
        while (Fill()) {
        }
        return m_Ended;
    }
    const std::string& Pending() const { return m_Pending; }

    // Waits for at least one byte. A false result covers a close, a reset and the timeout alike;
    // only the first two set m_Ended.
    bool Fill() {
        char chunk[65536];
        ssize_t count = ::recv(m_Fd, chunk, sizeof chunk, 0);
        if (count <= 0) {
            m_Ended = count == 0 || errno == ECONNRESET;
            return false;
        }
        m_Pending.append(chunk, static_cast<std::size_t>(count));
        return true;
    }

    // Closes its side and returns once the server's kernel has acknowledged
    // that (the socket is in FIN-WAIT-2), so the server can see it.
    void CloseAndWaitForServer() {
        ::shutdown(m_Fd, SHUT_WR);
        // Checks once a millisecond, for about 10 seconds at most.
        for (int i = 0; i < 10000; ++i) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(m_Fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_FIN_WAIT2)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(m_Fd);
        // Keeps the destructor from closing a descriptor number that may belong to another socket
        // by then.
        m_Fd = -1;
    }

    // Closes with a reset, which the server notices at once.
    void Reset() {
        // Lingering switched on with a time of zero makes close send a reset in place of the
        // normal end of stream.
        linger hard{1, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(m_Fd);
        m_Fd = -1;
    }

  private:
    int m_Fd = -1;
    bool m_Connected = false;
    bool m_Ended = false;
    std::string m_Pending;
};

// Settings for the layer started while this lives (they are read by HttpInitialize).
class CEnvironment {
  public:
    CEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& value : values) {
            ::setenv(value.first, value.second, 1);
            // Keeps the pointer and not a copy, so the names must outlive this object, as string
            // literals do.
            m_Names.push_back(value.first);
        }
    }
    CEnvironment(const CEnvironment&) = delete;
    CEnvironment& operator=(const CEnvironment&) = delete;
    ~CEnvironment() {
        // Removes the variables; a value set before this object existed is not brought back.
        for (const char* name : m_Names) ::unsetenv(name);
    }

  private:
    std::vector<const char*> m_Names;
};

// Receives one request on the calling thread into `storage`.
inline HTTP_REQUEST* ReceiveOne(HANDLE queue, std::vector<std::uint64_t>& storage, ULONG flags = 0) {
    // The null id asks for the next request. The result points into storage, so it is valid only
    // as long as the vector lives and is not resized. The storage must at least hold the
    // HTTP_REQUEST structure, because the id for the retry is read from it, and its 64-bit
    // elements give the alignment that structure needs.
    for (HTTP_REQUEST_ID id = HTTP_NULL_ID;;) {
        ULONG bytes = 0;
        auto* request = reinterpret_cast<HTTP_REQUEST*>(storage.data());
        ULONG result =
            HttpReceiveHttpRequest(queue, id, flags, request, static_cast<ULONG>(storage.size() * 8), &bytes, nullptr);
        if (result == NO_ERROR) return request;
        if (result != ERROR_MORE_DATA) return nullptr;
        // Taken before the resize, which may move the buffer and leave request pointing at freed
        // memory. With the id, the retry gets the same request again.
        id = request->RequestId;
        // Rounds up to whole 8-byte elements: 20001 bytes need 2501 elements, or 20008 bytes.
        storage.resize(bytes / 8 + 1);
    }
}

using CHandler = std::function<void(HANDLE queue, const HTTP_REQUEST& request)>;

// The layer with one prefix per entry of `prefixes` ("{port}" is replaced),
// one queue bound to the group, and optional application threads.
class CQueueServer {
  public:
    explicit CQueueServer(std::vector<std::string> prefixes = {"http://127.0.0.1:{port}/"}) : m_Port(FreePort()) {
        // Each step needs the one before it, and m_Ok stops the rest after the first failure. A
        // test must check Ok() before it uses the server.
        m_Ok = HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr) == NO_ERROR &&
               HttpCreateServerSession(HTTPAPI_VERSION_2, &m_Session, 0) == NO_ERROR &&
               HttpCreateUrlGroup(m_Session, &m_Group, 0) == NO_ERROR;
        // Each prefix's URL context is its position, counted from 1.
        HTTP_URL_CONTEXT context = 0;
        // Taken by value, since the port is written into the copy. A second prefix gets context 2,
        // which Echo reports as "context=2".
        for (std::string prefix : prefixes) {
            std::size_t mark = prefix.find("{port}");
            if (mark != std::string::npos) prefix.replace(mark, 6, std::to_string(m_Port));
            std::u16string wide = Wide(prefix);
            m_Ok = m_Ok && HttpAddUrlToUrlGroup(m_Group, wide.c_str(), ++context, 0) == NO_ERROR;
        }
        m_Ok = m_Ok && HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &m_Queue) == NO_ERROR;
        HTTP_BINDING_INFO binding{};
        // Marks the binding as set, so that requests for the group's URLs go to the queue given in
        // the next line.
        binding.Flags.Present = 1;
        binding.RequestQueueHandle = m_Queue;
        m_Ok =
            m_Ok && HttpSetUrlGroupProperty(m_Group, HttpServerBindingProperty, &binding, sizeof binding) == NO_ERROR;
    }
    CQueueServer(const CQueueServer&) = delete;
    CQueueServer& operator=(const CQueueServer&) = delete;
    ~CQueueServer() { Stop(); }

    bool Ok() const { return m_Ok; }
    std::uint16_t Port() const { return m_Port; }
    HANDLE Queue() const { return m_Queue; }
    HTTP_URL_GROUP_ID Group() const { return m_Group; }

    // Application threads receiving into 16 KB buffers (grown on
    // ERROR_MORE_DATA) and calling the handler for each request.
    void Serve(CHandler handler, int threads = 1) {
        for (int i = 0; i < threads; ++i) {
            // Each thread has its own copy of the handler but shares whatever that captured by
            // reference. The threads use this object's queue, so they must be joined before it
            // goes, which Stop does.
            m_Threads.emplace_back([this, handler] {
                std::vector<std::uint64_t> storage(2048);
                HTTP_REQUEST_ID id = HTTP_NULL_ID;
                for (;;) {
                    ULONG bytes = 0;
                    auto* request = reinterpret_cast<HTTP_REQUEST*>(storage.data());
                    ULONG result = HttpReceiveHttpRequest(m_Queue, id, 0, request,
                                                          static_cast<ULONG>(storage.size() * 8), &bytes, nullptr);
                    if (result == NO_ERROR) {
                        handler(m_Queue, *request);
                        // Back to the null id, or the next call would ask for the request just
                        // handled.
                        id = HTTP_NULL_ID;
                    } else if (result == ERROR_MORE_DATA) {
                        id = request->RequestId;
                        storage.resize(bytes / 8 + 1);
                    } else if (result == ERROR_CONNECTION_INVALID) {
                        // The connection went away between the two calls, so the request that
                        // needed the larger buffer is gone; the thread goes on with the next one.
                        id = HTTP_NULL_ID;
                    } else {
                        // Any other result ends the thread. Shutting the queue down leads here,
                        // which is what lets the join in Stop return.
                        return;
                    }
                }
            });
        }
    }

    void Stop() {
        // Lets a test stop the server early, with the destructor's call then doing nothing.
        if (m_Stopped) return;
        m_Stopped = true;
        // The order matters: the shutdown wakes threads blocked in a receive, the join waits until
        // none of them uses the queue, and only then is its handle closed. The group, the session
        // and the layer follow in the reverse order of their creation.
        if (m_Queue != nullptr) HttpShutdownRequestQueue(m_Queue);
        for (std::thread& thread : m_Threads) thread.join();
        if (m_Queue != nullptr) HttpCloseRequestQueue(m_Queue);
        if (m_Group != 0) HttpCloseUrlGroup(m_Group);
        if (m_Session != 0) HttpCloseServerSession(m_Session);
        HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    }

  private:
    std::uint16_t m_Port;
    bool m_Ok = false;
    bool m_Stopped = false;
    HTTP_SERVER_SESSION_ID m_Session = 0;
    HTTP_URL_GROUP_ID m_Group = 0;
    HANDLE m_Queue = nullptr;
    std::vector<std::thread> m_Threads;
};

// Sends a complete response with one memory chunk.
inline ULONG Answer(HANDLE queue, const HTTP_REQUEST& request, USHORT status, const std::string& body,
                    const char* contentType = "text/plain", ULONG flags = 0) {
    HTTP_RESPONSE response{};
    response.StatusCode = status;
    // Every status other than 200 gets the same neutral reason text.
    response.pReason = status == 200 ? "OK" : "Status";
    response.ReasonLength = static_cast<USHORT>(std::strlen(response.pReason));
    if (contentType != nullptr) {
        response.Headers.KnownHeaders[HttpHeaderContentType].pRawValue = contentType;
        response.Headers.KnownHeaders[HttpHeaderContentType].RawValueLength =
            static_cast<USHORT>(std::strlen(contentType));
    }
    HTTP_DATA_CHUNK chunk{};
    // An empty body is sent as no chunk at all, not as a chunk of length zero.
    if (!body.empty()) {
        chunk.DataChunkType = HttpDataChunkFromMemory;
        // The chunk points at the caller's string without copying it. That works because the send
        // below passes no OVERLAPPED and is therefore synchronous, so body and chunk outlive it.
        chunk.FromMemory.pBuffer = const_cast<char*>(body.data());
        chunk.FromMemory.BufferLength = static_cast<ULONG>(body.size());
        response.EntityChunkCount = 1;
        response.pEntityChunks = &chunk;
    }
    ULONG sent = 0;
    return HttpSendHttpResponse(queue, request.RequestId, flags, &response, nullptr, &sent, nullptr, 0, nullptr,
                                nullptr);
}

// Reads the whole body of a request.
inline std::string ReadBody(HANDLE queue, const HTTP_REQUEST& request, ULONG* lastResult = nullptr) {
    std::string body;
    char buffer[2048];
    for (;;) {
        // Starts at zero each round, so a call that delivers nothing appends nothing.
        ULONG bytes = 0;
        ULONG result =
            HttpReceiveRequestEntityBody(queue, request.RequestId, 0, buffer, sizeof buffer, &bytes, nullptr);
        body.append(buffer, bytes);
        if (result != NO_ERROR) {
            // The last result is ERROR_HANDLE_EOF after a complete body, so a caller who passes
            // lastResult can tell that from a body that broke off.
            if (lastResult != nullptr) *lastResult = result;
            return body;
        }
    }
}

// The echo application: answers with what it received, one field a line.
inline void Echo(HANDLE queue, const HTTP_REQUEST& request) {
    std::string text;
    text += "verb=" + std::to_string(request.Verb) + "\n";
    text += "context=" + std::to_string(request.UrlContext) + "\n";
    if (request.pUnknownVerb != nullptr) text += "unknown-verb=" + std::string(request.pUnknownVerb) + "\n";
    text += "raw=" + std::string(request.pRawUrl, request.RawUrlLength) + "\n";
    // The cooked lengths count bytes while Narrow wants UTF-16 units, hence the halving below; the
    // raw URL is plain bytes and keeps its length.
    const HTTP_COOKED_URL& url = request.CookedUrl;
    text += "full=" + Narrow(url.pFullUrl, url.FullUrlLength / 2) + "\n";
    text += "host=" + Narrow(url.pHost, url.HostLength / 2) + "\n";
    text += "path=" + Narrow(url.pAbsPath, url.AbsPathLength / 2) + "\n";
    text +=
        "query=" + (url.pQueryString ? Narrow(url.pQueryString, url.QueryStringLength / 2) : std::string("(null)")) +
        "\n";
    text += "version=" + std::to_string(request.Version.MajorVersion) + "." +
            std::to_string(request.Version.MinorVersion) + "\n";
    for (int id = 0; id < HttpHeaderRequestMaximum; ++id) {
        const HTTP_KNOWN_HEADER& header = request.Headers.KnownHeaders[id];
        // A known header that was not sent has length 0 and gets no line, so a header sent with an
        // empty value is left out as well.
        if (header.RawValueLength != 0)
            text += "known" + std::to_string(id) + "=" + std::string(header.pRawValue, header.RawValueLength) + "\n";
    }
    for (USHORT i = 0; i < request.Headers.UnknownHeaderCount; ++i) {
        const HTTP_UNKNOWN_HEADER& header = request.Headers.pUnknownHeaders[i];
        text += std::string(header.pName, header.NameLength) + "=" +
                std::string(header.pRawValue, header.RawValueLength) + "\n";
    }
    // The body is not part of the received request and is fetched here only when the flag says
    // there is more. Without one there is no "body" line, and Field answers "(absent)".
    if ((request.Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0)
        text += "body=" + ReadBody(queue, request) + "\n";
    Answer(queue, request, 200, text);
}

// The value of "name=" in an echo text.
inline std::string Field(const std::string& echo, const std::string& name) {
    // Takes the first match anywhere in the text, not only at the start of a line. "verb" still
    // finds the right field because its line comes before "unknown-verb".
    std::size_t start = echo.find(name + "=");
    if (start == std::string::npos) return "(absent)";
    start += name.size() + 1;
    // The value ends at the first newline, so only the first line of a longer body is returned.
    // Without a newline the count is larger than what is left, and substr stops at the end of the
    // text.
    return echo.substr(start, echo.find('\n', start) - start);
}

}  // namespace HttpTest
