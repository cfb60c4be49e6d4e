// The send path's first step: checks an HTTP_RESPONSE and its chunks and
// writes the status line and headers the layer sends, with Date, Server,
// the computed Content-Length and Connection: close where they belong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/HttpApi.h"

namespace Platform::Http {

// One piece of a response body: bytes in the caller's memory, or a range of
// an open file (by descriptor).
struct CBodyPiece {
    const char* m_Bytes = nullptr;
    int m_Fd = -1;
    std::uint64_t m_Offset = 0;
    std::uint64_t m_Length = 0;
    bool IsFile() const { return m_Fd >= 0; }
};

// Resolves chunks to pieces (file ranges "to EOF" measured now) and sums
// their length. ERROR_INVALID_PARAMETER for an unknown chunk type, a handle
// that is not a file, or a range beyond the file's end.
DWORD ResolveChunks(const HTTP_DATA_CHUNK* chunks, USHORT count, std::vector<CBodyPiece>& pieces,
                    std::uint64_t& total);

struct CRequestFacts {
    int m_Version = 11;
    bool m_IsHead = false;
    bool m_MustClose = false;  // the connection ends after this response whatever it says
};

struct CResponsePlan {
    bool m_Close = false;        // Connection: close was sent; close after the response
    bool m_SendBody = true;      // false for HEAD, 1xx, 204 and 304
    bool m_HasLength = false;    // the body length the head announced (MORE_DATA)
    std::uint64_t m_Length = 0;
};

// False when a value contains CR, LF or NUL.
bool IsSafeFieldText(const char* text, std::size_t length);

// Appends the head for `response` to `out`. `complete`: no MORE_DATA, and
// `bodyLength` is then the length of all its chunks. ERROR_INVALID_PARAMETER
// (and nothing appended) for a bad status, reason, header name or value.
DWORD AppendResponseHead(const HTTP_RESPONSE& response, ULONG flags, const CRequestFacts& request, bool complete,
                         std::uint64_t bodyLength, std::string& out, CResponsePlan& plan);

}  // namespace Platform::Http
