#include <string>

#include "pages/ContentPages.h"
#include "pages/FileDate.h"
#include "pages/FileHolders.h"
#include "platform/Files.h"
#include "platform/SysTime.h"
#include "protocol/HttpDate.h"
#include "server/RequestHeaders.h"
#include "server/SendHelpers.h"

namespace {

HRESULT SendStatusWith(HANDLE queue, const HTTP_REQUEST* request, HTTP_RESPONSE& response, USHORT status,
                       PCSTR reason) {
    return HTTPServer::SendResponse(queue, &response, request->RequestId, status, reason, nullptr, nullptr, 0);
}

// True when the client's copy, dated by its If-Modified-Since header, is as new
// as the file. An absent, unreadable or impossible date never matches.
bool ClientCopyIsCurrent(const HTTP_REQUEST* request, const FILETIME& fileDate) {
    const std::string text = HTTPServer::KnownHeaderValue(request, HttpHeaderIfModifiedSince);
    if (text.empty()) return false;
    SYSTEMTIME since{};
    FILETIME sinceTime{};
    return ParseHttpDate(text, since) && SystemTimeToFileTime(&since, &sinceTime) &&
           CompareFileTime(&fileDate, &sinceTime) != 1;
}

}  // namespace

ULONG SendFile(HANDLE queue, const HTTP_REQUEST* request, const std::u16string& fileName,
               const std::string& contentType) {
    Pages::CFileHandle file(CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    HTTP_RESPONSE response{};
    if (!file.IsValid() || GetFileType(file.Get()) != FILE_TYPE_DISK)
        return static_cast<ULONG>(SendStatusWith(queue, request, response, 404, "Not found"));

    // Dated or not, the same date goes into Last-Modified and Expires: the
    // client holds its copy as stale at once and asks again conditionally.
    FILETIME lastWrite{};
    FILETIME date{};
    SYSTEMTIME calendar{};
    SYSTEMTIME now{};
    GetSystemTime(&now);
    bool dated = GetFileTime(file.Get(), nullptr, nullptr, &lastWrite) &&
                 Pages::DateOfFile(lastWrite, now, date, calendar);
    std::string dateText;
    if (dated) {
        if (!FormatHttpDate(calendar, dateText))
            return static_cast<ULONG>(SendStatusWith(queue, request, response, 500, "Internal Server Error"));
        HTTPServer::SetKnownHeader(response, HttpHeaderLastModified, dateText.c_str());
        HTTPServer::SetKnownHeader(response, HttpHeaderExpires, dateText.c_str());
        if (ClientCopyIsCurrent(request, date))
            return static_cast<ULONG>(SendStatusWith(queue, request, response, 304, "Not Modified"));
    }

    DWORD high = 0;
    DWORD low = GetFileSize(file.Get(), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return static_cast<ULONG>(SendStatusWith(queue, request, response, 500, "Internal Server Error"));
    std::string contentLength = std::to_string((ULONGLONG{high} << 32) | low);

    response.StatusCode = 200;
    response.pReason = "OK";
    response.ReasonLength = 2;
    HTTPServer::SetKnownHeader(response, HttpHeaderContentLength, contentLength.c_str());
    if (!contentType.empty()) HTTPServer::SetKnownHeader(response, HttpHeaderContentType, contentType.c_str());
    ULONG sent = 0;
    ULONG result = HttpSendHttpResponse(queue, request->RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, &response,
                                        nullptr, &sent, nullptr, 0, nullptr, nullptr);
    if (result != NO_ERROR) return result;

    // The bytes go from the handle to the connection inside the HTTP layer.
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = 0;
    chunk.FromFileHandle.ByteRange.Length.QuadPart = HTTP_BYTE_RANGE_TO_EOF;
    chunk.FromFileHandle.FileHandle = file.Get();
    return HttpSendResponseEntityBody(queue, request->RequestId, 0, 1, &chunk, &sent, nullptr, 0, nullptr, nullptr);
}
