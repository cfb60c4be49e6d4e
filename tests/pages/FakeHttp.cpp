#include "FakeHttp.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/core/Handle.h"

namespace {

CFakeHttp g_Fake;

// Resolves the path at the time of the send, because a page may remove its file afterwards. pread
// takes its own offset, so the descriptor's file position neither matters nor moves. A read error
// or the end of the file ends the loop with the bytes read so far.
std::string ReadRange(HANDLE handle, const HTTP_BYTE_RANGE& range, std::string& path) {
    int fd = Platform::FdFromHandle(handle);
    if (fd < 0) return "(not a file handle)";
    char link[512] = {};
    ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    path.assign(link, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string bytes;
    char buffer[65536];
    auto offset = static_cast<off_t>(range.StartingOffset.QuadPart);
    ULONGLONG left = range.Length.QuadPart;
    while (left > 0) {
        // A range of 100000 bytes is asked for as 65536 and then 34464 if the first read is full.
        ssize_t got = ::pread(fd, buffer, static_cast<std::size_t>(std::min<ULONGLONG>(left, sizeof buffer)), offset);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += got;
        // The to-EOF value is a marker, not a count: it stays as it is, and the loop then ends
        // when pread returns nothing.
        if (left != HTTP_BYTE_RANGE_TO_EOF) left -= static_cast<ULONGLONG>(got);
    }
    return bytes;
}

}  // namespace

CFakeHttp& Fake() {
    return g_Fake;
}
void ResetFake() {
    // Also puts both scripted results back to NO_ERROR; references taken into the old record must
    // not be used after this.
    g_Fake = CFakeHttp{};
}

extern "C" ULONG HttpSendHttpResponse(HANDLE, HTTP_REQUEST_ID, ULONG Flags, PHTTP_RESPONSE pHttpResponse,
                                      HTTP_CACHE_POLICY*, PULONG pBytesSent, PVOID, ULONG, LPOVERLAPPED,
                                      HTTP_LOG_DATA*) {
    CFakeHead head;
    head.flags = Flags;
    head.status = pHttpResponse->StatusCode;
    head.reason.assign(pHttpResponse->pReason, pHttpResponse->ReasonLength);
    for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
        const HTTP_KNOWN_HEADER& header = pHttpResponse->Headers.KnownHeaders[id];
        // An empty value counts as not set, so a test can compare the whole map with the headers
        // it expects.
        if (header.RawValueLength != 0) head.headers[id].assign(header.pRawValue, header.RawValueLength);
    }
    for (USHORT i = 0; i < pHttpResponse->Headers.UnknownHeaderCount; ++i) {
        const HTTP_UNKNOWN_HEADER& header = pHttpResponse->Headers.pUnknownHeaders[i];
        head.unknownHeaders[std::string(header.pName, header.NameLength)].assign(header.pRawValue,
                                                                                 header.RawValueLength);
    }
    for (USHORT i = 0; i < pHttpResponse->EntityChunkCount; ++i) {
        const HTTP_DATA_CHUNK& chunk = pHttpResponse->pEntityChunks[i];
        head.body.append(static_cast<const char*>(chunk.FromMemory.pBuffer), chunk.FromMemory.BufferLength);
    }
    g_Fake.heads.push_back(head);
    g_Fake.order.push_back("head " + std::to_string(head.status));
    if (pBytesSent != nullptr) *pBytesSent = 0;
    return g_Fake.headResult;
}

extern "C" ULONG HttpSendResponseEntityBody(HANDLE, HTTP_REQUEST_ID, ULONG Flags, USHORT EntityChunkCount,
                                            PHTTP_DATA_CHUNK pEntityChunks, PULONG pBytesSent, PVOID, ULONG,
                                            LPOVERLAPPED, HTTP_LOG_DATA*) {
    CFakeBodySend body;
    body.flags = Flags;
    for (USHORT i = 0; i < EntityChunkCount; ++i) {
        const HTTP_DATA_CHUNK& chunk = pEntityChunks[i];
        if (chunk.DataChunkType == HttpDataChunkFromMemory) {
            body.bytes.append(static_cast<const char*>(chunk.FromMemory.pBuffer), chunk.FromMemory.BufferLength);
        } else if (chunk.DataChunkType == HttpDataChunkFromFileHandle) {
            ++body.fileChunks;
            const HTTP_BYTE_RANGE& range = chunk.FromFileHandle.ByteRange;
            body.rangeIsWholeFile =
                range.StartingOffset.QuadPart == 0 && range.Length.QuadPart == HTTP_BYTE_RANGE_TO_EOF;
            body.rangeOffset = range.StartingOffset.QuadPart;
            body.rangeLength = range.Length.QuadPart;
            body.bytes += ReadRange(chunk.FromFileHandle.FileHandle, range, body.filePath);
        }
    }
    g_Fake.bodies.push_back(body);
    g_Fake.order.push_back("body");
    if (pBytesSent != nullptr) *pBytesSent = 0;
    return g_Fake.bodyResult;
}

extern "C" ULONG HttpReceiveRequestEntityBody(HANDLE, HTTP_REQUEST_ID, ULONG, PVOID pBuffer, ULONG EntityBufferLength,
                                              PULONG pBytesReturned, LPOVERLAPPED) {
    // Noted before the queue is looked at, so a call that finds it empty is counted too.
    g_Fake.receiveSizes.push_back(EntityBufferLength);
    *pBytesReturned = 0;
    if (g_Fake.receives.empty()) return ERROR_CONNECTION_INVALID;
    CFakeReceive next = g_Fake.receives.front();
    g_Fake.receives.pop_front();
    if (next.bytes.size() > EntityBufferLength) return ERROR_INVALID_PARAMETER;  // a script error
    std::memcpy(pBuffer, next.bytes.data(), next.bytes.size());
    *pBytesReturned = static_cast<ULONG>(next.bytes.size());
    return next.result;
}
