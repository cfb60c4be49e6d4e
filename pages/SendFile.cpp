#include <string>

#include "pages/ContentPages.h"
#include "pages/FileDate.h"
#include "pages/FileHolders.h"
#include "platform/Files.h"
#include "platform/SysTime.h"
#include "protocol/ByteRange.h"
#include "protocol/HttpDate.h"
#include "server/Reply.h"
#include "server/RequestHeaders.h"

namespace Pages {

namespace {

// True when the client's copy, dated by its If-Modified-Since header, is as new
// as the file. An absent, unreadable or impossible date never matches.
bool ClientCopyIsCurrent(const HTTP_REQUEST* request, const FILETIME& fileDate) {
    const std::string text = HTTPServer::KnownHeaderValue(request, HttpHeaderIfModifiedSince);
    if (text.empty()) return false;
    SYSTEMTIME since{};
    FILETIME sinceTime{};
    return Protocol::ParseHttpDate(text, since) && SystemTimeToFileTime(&since, &sinceTime) &&
           CompareFileTime(&fileDate, &sinceTime) != 1;
}

// True when the Range header may be answered with a part: without If-Range,
// or when If-Range names the file's own date, a date strong enough to stand
// for the bytes the client already has. An entity tag never matches (there
// are none here), nor does a date of a file without one: the whole file goes.
bool RangeMayBeAnswered(const HTTP_REQUEST* request, bool dated, const FILETIME& fileDate, const SYSTEMTIME& now) {
    const std::string text = HTTPServer::KnownHeaderValue(request, HttpHeaderIfRange);
    if (text.empty()) return true;
    SYSTEMTIME validator{};
    FILETIME validatorTime{};
    return dated && Protocol::ParseHttpDate(text, validator) && SystemTimeToFileTime(&validator, &validatorTime) &&
           CompareFileTime(&fileDate, &validatorTime) == 0 && Pages::DateIsStrong(fileDate, now);
}

}  // namespace

ULONG SendFile(HANDLE queue, const HTTP_REQUEST* request, const std::u16string& fileName,
               const std::string& contentType) {
    Pages::CFileHandle file(CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    HTTP_RESPONSE response{};
    if (!file.IsValid() || GetFileType(file.Get()) != FILE_TYPE_DISK)
        return static_cast<ULONG>(HTTPServer::SendStatus(queue, response, request->RequestId, 404, "Not found"));

    // Dated or not, the same date goes into Last-Modified and Expires: the
    // client holds its copy as stale at once and asks again conditionally.
    FILETIME lastWrite{};
    FILETIME date{};
    SYSTEMTIME calendar{};
    SYSTEMTIME now{};
    GetSystemTime(&now);
    bool dated =
        GetFileTime(file.Get(), nullptr, nullptr, &lastWrite) && Pages::DateOfFile(lastWrite, now, date, calendar);
    std::string dateText;
    if (dated) {
        if (!Protocol::FormatHttpDate(calendar, dateText))
            return static_cast<ULONG>(HTTPServer::SendInternalError(queue, request->RequestId));
        HTTPServer::SetKnownHeader(response, HttpHeaderLastModified, dateText.c_str());
        HTTPServer::SetKnownHeader(response, HttpHeaderExpires, dateText.c_str());
        if (ClientCopyIsCurrent(request, date))
            return static_cast<ULONG>(HTTPServer::SendStatus(queue, response, request->RequestId, 304, "Not Modified"));
    }

    DWORD high = 0;
    DWORD low = GetFileSize(file.Get(), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return static_cast<ULONG>(HTTPServer::SendInternalError(queue, response, request->RequestId));
    ULONGLONG length = (ULONGLONG{high} << 32) | low;

    // Resumed downloads: one range, checked after If-Modified-Since as RFC
    // 9110 13.2.2 orders the conditions. Whatever is not one usable range
    // (malformed, several, or an If-Range that does not hold) gets the file.
    HTTPServer::SetKnownHeader(response, HttpHeaderAcceptRanges, "bytes");
    Protocol::CByteRange range;
    Protocol::ERangeAnswer answer = Protocol::ERangeAnswer::Whole;
    const std::string rangeHeader = HTTPServer::KnownHeaderValue(request, HttpHeaderRange);
    if (!rangeHeader.empty() && RangeMayBeAnswered(request, dated, date, now))
        answer = Protocol::ResolveByteRange(rangeHeader, length, range);

    std::string contentRange;
    if (answer == Protocol::ERangeAnswer::Unsatisfiable) {
        contentRange = Protocol::UnsatisfiedRangeText(length);
        HTTPServer::SetKnownHeader(response, HttpHeaderContentRange, contentRange.c_str());
        return static_cast<ULONG>(
            HTTPServer::SendStatus(queue, response, request->RequestId, 416, "Range Not Satisfiable"));
    }
    if (!contentType.empty()) HTTPServer::SetKnownHeader(response, HttpHeaderContentType, contentType.c_str());
    if (answer == Protocol::ERangeAnswer::Partial) {
        contentRange = Protocol::ContentRangeText(range, length);
        HTTPServer::SetKnownHeader(response, HttpHeaderContentRange, contentRange.c_str());
        HRESULT result = HTTPServer::SendPartialHeadWithLength(queue, response, request->RequestId, range.Length());
        if (FAILED(result)) return static_cast<ULONG>(result);
        return static_cast<ULONG>(
            HTTPServer::SendFileRangeBody(queue, request->RequestId, file.Get(), range.m_First, range.Length()));
    }
    HRESULT result = HTTPServer::SendHeadWithLength(queue, response, request->RequestId, length);
    if (FAILED(result)) return static_cast<ULONG>(result);
    // The bytes go from the handle to the connection inside the HTTP layer.
    return static_cast<ULONG>(HTTPServer::SendFileBody(queue, request->RequestId, file.Get()));
}

}  // namespace Pages
