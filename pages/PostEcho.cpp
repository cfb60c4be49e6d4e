#include <string>
#include <vector>

#include "pages/ContentPages.h"
#include "pages/FileHolders.h"
#include "platform/Files.h"
#include "server/SendHelpers.h"

namespace {

constexpr ULONG kReceiveSize = 2048;
constexpr std::size_t kStageSize = 262144;

HRESULT SendInternalError(HANDLE queue, const HTTP_REQUEST* request) {
    return HTTPServer::SendStatus(queue, request->RequestId, 500, "Internal Server Error");
}

// The head of a 200 answer whose body follows in a separate send.
ULONG SendHeadWithLength(HANDLE queue, const HTTP_REQUEST* request, ULONGLONG length) {
    std::string contentLength = std::to_string(length);
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.pReason = "OK";
    response.ReasonLength = 2;
    HTTPServer::SetKnownHeader(response, HttpHeaderContentLength, contentLength.c_str());
    ULONG sent = 0;
    return HttpSendHttpResponse(queue, request->RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, &response, nullptr,
                                &sent, nullptr, 0, nullptr, nullptr);
}

// A body that came whole with the request: sent back from where it lies. Every
// chunk counts, not only the first, so nothing delivered is dropped.
ULONG EchoDeliveredBody(HANDLE queue, const HTTP_REQUEST* request) {
    if (request->EntityChunkCount == 0 || request->pEntityChunks == nullptr)
        return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 200, "OK"));
    ULONGLONG length = 0;
    for (USHORT i = 0; i < request->EntityChunkCount; ++i) length += request->pEntityChunks[i].FromMemory.BufferLength;
    ULONG result = SendHeadWithLength(queue, request, length);
    if (result != NO_ERROR) return result;
    std::vector<HTTP_DATA_CHUNK> chunks(request->pEntityChunks, request->pEntityChunks + request->EntityChunkCount);
    ULONG sent = 0;
    return HttpSendResponseEntityBody(queue, request->RequestId, 0, request->EntityChunkCount, chunks.data(), &sent,
                                      nullptr, 0, nullptr, nullptr);
}

// Writes bytes already received to the staging file, counting them.
bool Stage(HANDLE file, const void* bytes, ULONG length, ULONGLONG& count) {
    if (length == 0) return true;
    count += length;
    DWORD written = 0;
    return WriteFile(file, bytes, length, &written, nullptr) != FALSE;
}

}  // namespace

ULONG OnPostEcho(HANDLE queue, const HTTP_REQUEST* request) {
    if ((request->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) == 0) return EchoDeliveredBody(queue, request);

    WCHAR directory[MAX_PATH] = {};
    DWORD length = GetTempPathW(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH) return static_cast<ULONG>(SendInternalError(queue, request));
    WCHAR name[MAX_PATH] = {};
    if (GetTempFileNameW(directory, u"New", 0, name) == 0) return static_cast<ULONG>(SendInternalError(queue, request));

    // Released in reverse: the handle is closed, then the file removed.
    Pages::CTemporaryFile staging(name);
    Pages::CFileHandle file(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    // Ends the echo: nothing is left behind before the client hears of it.
    auto fail = [&] {
        file.Close();
        staging.Delete();
        return static_cast<ULONG>(SendInternalError(queue, request));
    };
    if (!file.IsOpen()) return fail();

    ULONGLONG count = 0;
    // Parts of the body that came with the request come first.
    for (USHORT i = 0; i < request->EntityChunkCount && request->pEntityChunks != nullptr; ++i) {
        const HTTP_DATA_CHUNK& chunk = request->pEntityChunks[i];
        if (!Stage(file.Get(), chunk.FromMemory.pBuffer, chunk.FromMemory.BufferLength, count)) return fail();
    }

    // Received 2 KB at a time, written to the file 256 KB at a time: one
    // write per piece cost more than the receive itself. A failed write is
    // still known before the answer is sent.
    std::vector<BYTE> buffer(kStageSize, 0);
    std::size_t held = 0;
    for (;;) {
        ULONG received = 0;
        ULONG result = HttpReceiveRequestEntityBody(queue, request->RequestId, 0, buffer.data() + held, kReceiveSize,
                                                    &received, nullptr);
        if (result != NO_ERROR && result != ERROR_HANDLE_EOF) return fail();
        held += received;
        bool end = result == ERROR_HANDLE_EOF;
        if (end || held + kReceiveSize > buffer.size()) {
            if (!Stage(file.Get(), buffer.data(), static_cast<ULONG>(held), count)) return fail();
            held = 0;
        }
        if (end) break;
    }

    if (SendHeadWithLength(queue, request, count) != NO_ERROR) return fail();
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = 0;
    chunk.FromFileHandle.ByteRange.Length.QuadPart = HTTP_BYTE_RANGE_TO_EOF;
    chunk.FromFileHandle.FileHandle = file.Get();
    ULONG sent = 0;
    return HttpSendResponseEntityBody(queue, request->RequestId, 0, 1, &chunk, &sent, nullptr, 0, nullptr, nullptr);
}
