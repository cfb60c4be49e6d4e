// A small application on the HTTP request-queue operations, for the layer's
// end-to-end tests: httpapp [--threads N] <URL prefix>...
//
// Answers by path (the last segment decides):
//   .../big?N      N bytes of 'x' in one memory chunk
//   .../file?PATH  the file PATH as a file-handle chunk, head sent first
//   .../slow?MS    the echo, after MS milliseconds
//   .../stream?N   N pieces of "piece\n", each its own send, Content-Length announced
//   .../close      the echo, sent with the disconnect flag
//   anything else  the echo: verb, URLs, headers and body, one per line
// Prints "ready" once every prefix is registered; SIGTERM or SIGINT ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpApi.h"
#include "platform/core/Handle.h"

namespace {

// Turns UTF-16 into UTF-8 one unit at a time. The length counts 16-bit units, not bytes, which is
// why callers halve the byte lengths of a cooked URL before passing them.
std::string Narrow(const char16_t* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        // Enough UTF-8 for the tests' names (no surrogate pairs expected).
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Three bytes carry 4, 6 and 6 bits: U+6587 becomes E6 96 87.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Stores only a pointer into the string, so the value must stay alive and unchanged until the send
// call has returned. Callers therefore pass a named string that outlives the call, not a
// temporary.
void SetHeader(HTTP_RESPONSE& response, HTTP_HEADER_ID id, const std::string& value) {
    response.Headers.KnownHeaders[id].pRawValue = value.c_str();
    response.Headers.KnownHeaders[id].RawValueLength = static_cast<USHORT>(value.size());
}

// Sends a complete text/plain response in one call. The response, the chunk and the header all
// point at locals or at the caller's strings, which stay alive for the duration of the call. An
// empty body leaves the chunk count at zero, so only a head is handed over.
ULONG Send(HANDLE queue, const HTTP_REQUEST& request, USHORT status, const char* reason, const std::string& body,
           ULONG flags = 0) {
    HTTP_RESPONSE response{};
    response.StatusCode = status;
    response.pReason = reason;
    response.ReasonLength = static_cast<USHORT>(std::strlen(reason));
    std::string type = "text/plain";
    SetHeader(response, HttpHeaderContentType, type);
    HTTP_DATA_CHUNK chunk{};
    if (!body.empty()) {
        chunk.DataChunkType = HttpDataChunkFromMemory;
        // The chunk's buffer pointer is not const, hence the cast; the bytes still belong to the
        // caller.
        chunk.FromMemory.pBuffer = const_cast<char*>(body.data());
        chunk.FromMemory.BufferLength = static_cast<ULONG>(body.size());
        response.EntityChunkCount = 1;
        response.pEntityChunks = &chunk;
    }
    ULONG sent = 0;
    return HttpSendHttpResponse(queue, request.RequestId, flags, &response, nullptr, &sent, nullptr, 0, nullptr,
                                nullptr);
}

// Collects the rest of the request body in pieces of up to 4096 bytes. Reading consumes the body,
// so a request can be echoed only once, and it has to happen before the response is sent.
std::string ReadBody(HANDLE queue, const HTTP_REQUEST& request) {
    std::string body;
    if ((request.Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) == 0) return body;
    char buffer[4096];
    for (;;) {
        // Reset on each turn, so a call that fails without setting the count appends nothing.
        ULONG bytes = 0;
        ULONG result = HttpReceiveRequestEntityBody(queue, request.RequestId, 0, buffer, sizeof buffer, &bytes, nullptr);
        body.append(buffer, bytes);
        // The end of the body and an error both leave the loop here; the caller gets what has
        // arrived so far.
        if (result != NO_ERROR) return body;
    }
}

// Builds the echo, reading the body last. Handle calls it while preparing the argument for Send,
// so the whole body has been read before the response starts.
std::string EchoText(HANDLE queue, const HTTP_REQUEST& request) {
    std::string text;
    text += "verb=" + std::to_string(request.Verb) + "\n";
    if (request.pUnknownVerb != nullptr) text += "unknown-verb=" + std::string(request.pUnknownVerb) + "\n";
    text += "raw=" + std::string(request.pRawUrl, request.RawUrlLength) + "\n";
    const HTTP_COOKED_URL& url = request.CookedUrl;
    text += "full=" + Narrow(url.pFullUrl, url.FullUrlLength / 2) + "\n";
    text += "path=" + Narrow(url.pAbsPath, url.AbsPathLength / 2) + "\n";
    // The query keeps its leading "?" here, and "(null)" marks a URL that has none at all.
    text += "query=" + (url.pQueryString ? Narrow(url.pQueryString, url.QueryStringLength / 2) : std::string("(null)")) +
            "\n";
    text += "version=" + std::to_string(request.Version.MajorVersion) + "." +
            std::to_string(request.Version.MinorVersion) + "\n";
    text += "connection=" + std::to_string(request.ConnectionId) + "\n";
    // Known headers are named by their numeric id. One with an empty value is left out, just like
    // one that was not sent, whereas unknown headers are printed even when empty.
    for (int id = 0; id < HttpHeaderRequestMaximum; ++id) {
        const HTTP_KNOWN_HEADER& header = request.Headers.KnownHeaders[id];
        if (header.RawValueLength != 0)
            text += "known" + std::to_string(id) + "=" + std::string(header.pRawValue, header.RawValueLength) + "\n";
    }
    for (USHORT i = 0; i < request.Headers.UnknownHeaderCount; ++i) {
        const HTTP_UNKNOWN_HEADER& header = request.Headers.pUnknownHeaders[i];
        text += "header:" + std::string(header.pName, header.NameLength) + "=" +
                std::string(header.pRawValue, header.RawValueLength) + "\n";
    }
    std::string body = ReadBody(queue, request);
    text += "body-length=" + std::to_string(body.size()) + "\n";
    text += "body=" + body + "\n";
    return text;
}

// Sends the head and the file's content in two calls: the first announces more data, the second
// passes no flags and so ends the response. A path that cannot be opened gets a 404 without a
// body.
void SendFile(HANDLE queue, const HTTP_REQUEST& request, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Send(queue, request, 404, "Not Found", "");
        return;
    }
    HANDLE file = Platform::HandleFromFd(fd);
    // Seeking to the end yields the size for Content-Length and leaves the file position there;
    // the chunk below names its own start, offset 0.
    off_t size = ::lseek(fd, 0, SEEK_END);
    std::string length = std::to_string(size);
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.pReason = "OK";
    response.ReasonLength = 2;
    SetHeader(response, HttpHeaderContentLength, length);
    ULONG sent = 0;
    // If the head could not be sent, the file chunk is skipped, but the handle is still closed
    // below.
    if (HttpSendHttpResponse(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, &response, nullptr, &sent,
                             nullptr, 0, nullptr, nullptr) == NO_ERROR) {
        HTTP_DATA_CHUNK chunk{};
        chunk.DataChunkType = HttpDataChunkFromFileHandle;
        chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = 0;
        chunk.FromFileHandle.ByteRange.Length.QuadPart = HTTP_BYTE_RANGE_TO_EOF;
        chunk.FromFileHandle.FileHandle = file;
        HttpSendResponseEntityBody(queue, request.RequestId, 0, 1, &chunk, &sent, nullptr, 0, nullptr, nullptr);
    }
    // Closed at once: the layer keeps its own reference while it sends.
    CloseHandle(file);
}

// Announces the total length first, then sends each piece separately. With 3 pieces the length is
// 3 * 6 = 18. It gives up at the first failing send.
void Stream(HANDLE queue, const HTTP_REQUEST& request, int pieces) {
    static const std::string kPiece = "piece\n";
    std::string length = std::to_string(kPiece.size() * static_cast<std::size_t>(pieces));
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.pReason = "OK";
    response.ReasonLength = 2;
    SetHeader(response, HttpHeaderContentLength, length);
    ULONG sent = 0;
    if (HttpSendHttpResponse(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, &response, nullptr, &sent,
                             nullptr, 0, nullptr, nullptr) != NO_ERROR)
        return;
    for (int i = 0; i < pieces; ++i) {
        HTTP_DATA_CHUNK chunk{};
        chunk.DataChunkType = HttpDataChunkFromMemory;
        chunk.FromMemory.pBuffer = const_cast<char*>(kPiece.data());
        chunk.FromMemory.BufferLength = static_cast<ULONG>(kPiece.size());
        // Only the last piece goes without the flag, which completes the response: for 3 pieces, i
        // = 0 and 1 carry it and i = 2 does not.
        ULONG flags = i + 1 < pieces ? HTTP_SEND_RESPONSE_FLAG_MORE_DATA : 0;
        if (HttpSendResponseEntityBody(queue, request.RequestId, flags, 1, &chunk, &sent, nullptr, 0, nullptr,
                                       nullptr) != NO_ERROR)
            return;
    }
}

// Picks the answer from the last path segment. A query that is not a number makes std::stoul or
// std::stoi throw; Serve catches that and answers 500.
void Handle(HANDLE queue, const HTTP_REQUEST& request) {
    const HTTP_COOKED_URL& url = request.CookedUrl;
    std::string path = Narrow(url.pAbsPath, url.AbsPathLength / 2);
    // Drops the "?" that begins the query: "?12" is 6 bytes long, so 3 units, less one leaves
    // "12".
    std::string query = url.pQueryString ? Narrow(url.pQueryString + 1, url.QueryStringLength / 2 - 1) : "";
    // Without a slash, rfind returns npos and adding 1 wraps to 0, which keeps the whole path. A
    // path ending in a slash gives an empty segment and so the plain echo.
    std::string last = path.substr(path.rfind('/') + 1);
    if (last == "big") {
        Send(queue, request, 200, "OK", std::string(std::stoul(query.empty() ? "0" : query), 'x'));
    } else if (last == "file") {
        SendFile(queue, request, query);
    } else if (last == "slow") {
        // The delay holds this worker thread, so as many slow requests as there are workers keep
        // others waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(query.empty() ? "0" : query)));
        Send(queue, request, 200, "OK", EchoText(queue, request));
    } else if (last == "stream") {
        Stream(queue, request, std::stoi(query.empty() ? "1" : query));
    } else if (last == "close") {
        Send(queue, request, 200, "OK", EchoText(queue, request), HTTP_SEND_RESPONSE_FLAG_DISCONNECT);
    } else {
        Send(queue, request, 200, "OK", EchoText(queue, request));
    }
}

// The loop of one worker: receive a request, answer it, go on to the next. The workers share the
// queue, but each has its own buffer. A result not handled below ends the loop, which is how the
// thread leaves once main has shut the queue down.
void Serve(HANDLE queue) {
    // Elements of 64 bits keep the request structure aligned; 512 of them make 4096 bytes.
    std::vector<std::uint64_t> storage(512);
    HTTP_REQUEST_ID id = HTTP_NULL_ID;
    for (;;) {
        ULONG bytes = 0;
        // Taken anew on each turn, because the resize below may move the storage.
        auto* request = reinterpret_cast<HTTP_REQUEST*>(storage.data());
        ULONG result = HttpReceiveHttpRequest(queue, id, 0, request, static_cast<ULONG>(storage.size() * 8), &bytes,
                                              nullptr);
        if (result == NO_ERROR) {
            try {
                Handle(queue, *request);
            } catch (...) {
                // An exception leaving the thread's function would terminate the process, so it
                // becomes a 500 for this request alone.
                Send(queue, *request, 500, "Internal Server Error", "");
            }
            id = HTTP_NULL_ID;
        } else if (result == ERROR_MORE_DATA) {
            // The buffer was too small, but the id has been filled in. Asking again with it
            // fetches this same request instead of the next one. It must be read before the
            // resize, which can leave the pointer dangling.
            id = request->RequestId;
            // Rounds up to whole elements: 4097 bytes need 4097 / 8 + 1 = 513 elements, or 4104
            // bytes.
            storage.resize(bytes / 8 + 1);
        } else if (result == ERROR_CONNECTION_INVALID) {
            // The request asked for by id went away with its connection, so the worker returns to
            // taking whichever comes next.
            id = HTTP_NULL_ID;
        } else {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below, never by a thread of the layer.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // New threads inherit this mask, so it has to be set before HttpInitialize and before the
    // workers start.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    int threads = 4;
    std::vector<std::u16string> prefixes;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--threads" && i + 1 < argc) {
            threads = std::stoi(argv[++i]);
            continue;
        }
        // Widens byte by byte, which suits ASCII prefixes.
        prefixes.emplace_back(argument.begin(), argument.end());
    }
    ULONG result = HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr);
    if (result != NO_ERROR) {
        std::printf("HttpInitialize failed: %u\n", result);
        return 1;
    }
    HTTP_SERVER_SESSION_ID session = 0;
    HTTP_URL_GROUP_ID group = 0;
    HANDLE queue = nullptr;
    HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0);
    HttpCreateUrlGroup(session, &group, 0);
    for (const std::u16string& prefix : prefixes) {
        result = HttpAddUrlToUrlGroup(group, prefix.c_str(), 0, 0);
        if (result != NO_ERROR) {
            std::printf("HttpAddUrlToUrlGroup failed: %u\n", result);
            std::fflush(stdout);
            return 2;
        }
    }
    HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &queue);
    HTTP_BINDING_INFO binding{};
    // Marks the binding as set. Attaching the queue to the group is what routes requests for the
    // prefixes to the workers.
    binding.Flags.Present = 1;
    binding.RequestQueueHandle = queue;
    HttpSetUrlGroupProperty(group, HttpServerBindingProperty, &binding, sizeof binding);

    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back(Serve, queue);
    std::printf("ready\n");
    // Output to a pipe is buffered in full, so without the flush a waiting test would not see
    // "ready".
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    // Makes the waiting receives return, so that the workers can end. They are joined before the
    // queue is closed, so none still uses its handle.
    HttpShutdownRequestQueue(queue);
    for (std::thread& worker : workers) worker.join();
    HttpCloseRequestQueue(queue);
    HttpCloseUrlGroup(group);
    HttpCloseServerSession(session);
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    std::printf("stopped\n");
    return 0;
}
