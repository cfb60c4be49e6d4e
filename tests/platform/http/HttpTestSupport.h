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
#include "support/LoopbackClient.h"

namespace HttpTest {

// Gives the tests both ends of an HTTP exchange. CEnvironment sets variables first, then
// CQueueServer starts the layer on a free port and binds a request queue to its URL group.
// Requests are taken from that queue either by Serve's threads, which pass them to a handler such
// as Echo, or by ReceiveOne on the test's own thread. Handlers reply through Answer, and Field
// picks single values out of an echoed reply. Wide widens byte by byte, so it suits ASCII text
// only.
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
            // The longest result is a backslash, the u and four hex digits, six characters, plus
            // the terminating zero; a 16-bit unit never needs more than four digits.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(text[i]));
            out += escape;
        }
    }
    return out;
}

// The raw client is shared with the server tests.
using TestSupport::CClient;
using TestSupport::CResponse;
using TestSupport::FreePort;

// Settings for the layer started while this lives (they are read by HttpInitialize).
class CEnvironment {
  public:
    // The names are kept as pointers for the destructor, so they must outlive this object, as
    // string literals do. The values are copied by setenv and need to last only through this
    // constructor, which is why a c_str() of a temporary is enough for them.
    CEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& value : values) {
            ::setenv(value.first, value.second, 1);
            m_Names.push_back(value.first);
        }
    }
    CEnvironment(const CEnvironment&) = delete;
    CEnvironment& operator=(const CEnvironment&) = delete;
    // Variables are removed, not put back to what they were before. Declare the object ahead of
    // the server it configures, so that it is destroyed after it.
    ~CEnvironment() {
        for (const char* name : m_Names) ::unsetenv(name);
    }

  private:
    std::vector<const char*> m_Names;
};

// Receives one request on the calling thread into `storage`.
inline HTTP_REQUEST* ReceiveOne(HANDLE queue, std::vector<std::uint64_t>& storage, ULONG flags = 0) {
    // The first pass asks for the next request. When the buffer is too small, the request's id has
    // still been written there, and the next pass uses it to fetch that same request. The storage
    // must therefore start out large enough for an HTTP_REQUEST. The returned pointer points into
    // it and is good only until the storage is resized or destroyed.
    for (HTTP_REQUEST_ID id = HTTP_NULL_ID;;) {
        ULONG bytes = 0;
        auto* request = reinterpret_cast<HTTP_REQUEST*>(storage.data());
        ULONG result =
            HttpReceiveHttpRequest(queue, id, flags, request, static_cast<ULONG>(storage.size() * 8), &bytes, nullptr);
        if (result == NO_ERROR) return request;
        if (result != ERROR_MORE_DATA) return nullptr;
        id = request->RequestId;
        // Rounds up to whole 8-byte words: 20000 bytes give 2501 words, or 20008 bytes. The id is
        // read before this line because resizing may move the buffer and leave the request pointer
        // stale.
        storage.resize(bytes / 8 + 1);
    }
}

using CHandler = std::function<void(HANDLE queue, const HTTP_REQUEST& request)>;

// The layer with one prefix per entry of `prefixes` ("{port}" is replaced),
// one queue bound to the group, and optional application threads.
class CQueueServer {
  public:
    explicit CQueueServer(std::vector<std::string> prefixes = {"http://127.0.0.1:{port}/"}) : m_Port(FreePort()) {
        m_Ok = HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr) == NO_ERROR &&
               HttpCreateServerSession(HTTPAPI_VERSION_2, &m_Session, 0) == NO_ERROR &&
               HttpCreateUrlGroup(m_Session, &m_Group, 0) == NO_ERROR;
        // A port that something outside the tests took after it was chosen
        // means another port, not a failed test.
        ULONG added = ERROR_SHARING_VIOLATION;
        for (int attempt = 0; m_Ok && attempt < 20 && TestSupport::PortInUse(added); ++attempt) {
            if (attempt > 0) {
                m_Ok = HttpRemoveUrlFromUrlGroup(m_Group, nullptr, HTTP_URL_FLAG_REMOVE_ALL) == NO_ERROR;
                m_Port = FreePort();
            }
            added = AddPrefixes(prefixes);
        }
        m_Ok = m_Ok && added == NO_ERROR;
        m_Ok = m_Ok && HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &m_Queue) == NO_ERROR;
        HTTP_BINDING_INFO binding{};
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
        // Each thread has its own copy of the handler, but whatever it captured by reference is
        // shared. With more than one thread, handlers run at the same time and must guard that
        // state.
        for (int i = 0; i < threads; ++i) {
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
                        // Going back to the null id makes the next receive take a new request
                        // instead of asking again for the one just handled.
                        id = HTTP_NULL_ID;
                    } else if (result == ERROR_MORE_DATA) {
                        id = request->RequestId;
                        storage.resize(bytes / 8 + 1);
                    } else if (result == ERROR_CONNECTION_INVALID) {
                        // The client can go away between the short receive and the repeat with the
                        // larger buffer. That id is then useless, so the thread drops it and waits
                        // for the next request.
                        id = HTTP_NULL_ID;
                    } else {
                        // Other results end the thread, including the one a waiting receive gets
                        // when Stop shuts the queue down.
                        return;
                    }
                }
            });
        }
    }

    void Stop() {
        if (m_Stopped) return;
        m_Stopped = true;
        // The order matters: shutdown releases threads blocked in a receive, join waits for
        // handlers still running, and only then is the queue closed, so no thread uses a closed
        // handle. A test may call Stop itself; the destructor's second call then does nothing.
        if (m_Queue != nullptr) HttpShutdownRequestQueue(m_Queue);
        for (std::thread& thread : m_Threads) thread.join();
        if (m_Queue != nullptr) HttpCloseRequestQueue(m_Queue);
        if (m_Group != 0) HttpCloseUrlGroup(m_Group);
        if (m_Session != 0) HttpCloseServerSession(m_Session);
        HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    }

  private:
    // Each prefix's URL context is its position, counted from 1.
    ULONG AddPrefixes(const std::vector<std::string>& prefixes) {
        HTTP_URL_CONTEXT context = 0;
        for (std::string prefix : prefixes) {
            std::size_t mark = prefix.find("{port}");
            if (mark != std::string::npos) prefix.replace(mark, 6, std::to_string(m_Port));
            std::u16string wide = Wide(prefix);
            if (ULONG result = HttpAddUrlToUrlGroup(m_Group, wide.c_str(), ++context, 0); result != NO_ERROR)
                return result;
        }
        return NO_ERROR;
    }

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
    // The response only points at the body and the content type, so both must stay alive until the
    // send returns. A null content type leaves the header out.
    HTTP_RESPONSE response{};
    response.StatusCode = status;
    response.pReason = status == 200 ? "OK" : "Status";
    response.ReasonLength = static_cast<USHORT>(std::strlen(response.pReason));
    if (contentType != nullptr) {
        response.Headers.KnownHeaders[HttpHeaderContentType].pRawValue = contentType;
        response.Headers.KnownHeaders[HttpHeaderContentType].RawValueLength =
            static_cast<USHORT>(std::strlen(contentType));
    }
    HTTP_DATA_CHUNK chunk{};
    // An empty body leaves the chunk count at zero, so no zero-length chunk is handed over.
    if (!body.empty()) {
        chunk.DataChunkType = HttpDataChunkFromMemory;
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
        ULONG bytes = 0;
        ULONG result =
            HttpReceiveRequestEntityBody(queue, request.RequestId, 0, buffer, sizeof buffer, &bytes, nullptr);
        // The bytes are appended before the result is looked at, so data delivered together with a
        // final status is kept. Any result but NO_ERROR ends the loop; a caller who must tell the
        // normal end from a broken body passes lastResult.
        body.append(buffer, bytes);
        if (result != NO_ERROR) {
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
    const HTTP_COOKED_URL& url = request.CookedUrl;
    // The cooked URL's lengths count bytes and Narrow takes UTF-16 units, hence the halving.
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
        // A known header is labelled by its number in the header enumeration. One with an empty
        // value is left out, so Field reports it as absent.
        if (header.RawValueLength != 0)
            text += "known" + std::to_string(id) + "=" + std::string(header.pRawValue, header.RawValueLength) + "\n";
    }
    for (USHORT i = 0; i < request.Headers.UnknownHeaderCount; ++i) {
        const HTTP_UNKNOWN_HEADER& header = request.Headers.pUnknownHeaders[i];
        text += std::string(header.pName, header.NameLength) + "=" +
                std::string(header.pRawValue, header.RawValueLength) + "\n";
    }
    // The body comes last because it may hold line breaks of its own, which would otherwise run
    // into the fields after it.
    if ((request.Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0)
        text += "body=" + ReadBody(queue, request) + "\n";
    Answer(queue, request, 200, text);
}

// The value of "name=" in an echo text.
inline std::string Field(const std::string& echo, const std::string& name) {
    // The first match counts. In "verb=4\ncontext=1\n" the name "context" is found at 7, its value
    // starts at 15 and the line ends at 16, giving "1". A last line without a line break is
    // returned to its end.
    std::size_t start = echo.find(name + "=");
    if (start == std::string::npos) return "(absent)";
    start += name.size() + 1;
    return echo.substr(start, echo.find('\n', start) - start);
}

}  // namespace HttpTest
