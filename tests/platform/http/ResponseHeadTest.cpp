// The head the layer writes for an HTTP_RESPONSE, and the chunks it resolves
// to pieces: straight from the structures, with no connection.
#include "platform/http/ResponseHead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/Handle.h"

namespace {

using namespace Platform::Http;

// The head without its Date line, which changes by the second.
std::string WithoutDate(const std::string& head) {
    // Cuts from "Date: " through the CRLF that ends the line, so "A: 1\r\nDate: x\r\nB: 2\r\n"
    // becomes "A: 1\r\nB: 2\r\n".
    std::size_t date = head.find("Date: ");
    // A head with no Date comes back unchanged, so a missing Date can't show up here; the caller
    // has to look for it separately.
    if (date == std::string::npos) return head;
    return head.substr(0, date) + head.substr(head.find("\r\n", date) + 2);
}

// One call of AppendResponseHead: what goes in, the exact text that must come out and the two plan
// flags that go with it.
struct CHeadCase {
    const char* m_Name;
    USHORT m_Status;
    const char* m_ContentLength;  // the application's, or null
    const char* m_Connection;     // the application's, or null
    ULONG m_Flags;
    bool m_IsHead;
    // Major and minor digits run together: 10 is a request in HTTP/1.0, 11 one in HTTP/1.1. The
    // status line says HTTP/1.1 for both.
    int m_Version;
    // False in the rows that pass the more-data flag, where the rest of the body comes after the
    // head.
    bool m_Complete;
    // Becomes Content-Length when the response is complete and the application gave none: 5 gives
    // "Content-Length: 5". In the HEAD row the application's 42 stands, although this is 0.
    std::uint64_t m_BodyLength;
    const char* m_Expected;  // without Date
    bool m_Close;
    // False for HEAD and 204, which carry no body whatever their length. A body of zero bytes that
    // would be allowed still gives true.
    bool m_SendBody;
};

// Expected heads are compared whole, so header order counts as well: Connection, then
// Content-Length, then Server. An application's "keep-alive, Close" shows that close is found
// inside a list and in any case, and is then written as a plain "close".
const CHeadCase kHeadCases[] = {
    {"whole body counted", 200, nullptr, nullptr, 0, false, 11, true, 5,
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", false, true},
    {"HEAD keeps the application's length", 200, "42", nullptr, 0, true, 11, true, 0,
     "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", false, false},
    {"204 has no length", 204, nullptr, nullptr, 0, false, 11, true, 0,
     "HTTP/1.1 204 OK\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", false, false},
    {"more data with a length", 200, "10", nullptr, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, false, 11, false, 0,
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", false, true},
    {"more data without a length ends with the connection", 200, nullptr, nullptr, HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
     false, 11, false, 0, "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", true, true},
    {"HTTP/1.0 closes", 200, nullptr, nullptr, 0, false, 10, true, 0,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", true, true},
    {"the application's close", 200, nullptr, "keep-alive, Close", 0, false, 11, true, 0,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", true, true},
    {"disconnect closes", 200, nullptr, "keep-alive", HTTP_SEND_RESPONSE_FLAG_DISCONNECT, false, 11, true, 0,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", true, true},
    {"keep-alive passes through", 200, nullptr, "keep-alive", 0, false, 11, true, 0,
     "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\nServer: Tessaloom-HTTPAPI/2.0\r\n\r\n", false,
     true},
};

// Each row gets a fresh response, output and plan, so nothing carries over from one to the next. A
// failing ASSERT_EQ ends the whole test, not just its row.
TEST(ResponseHead, WritesTheHeadAndPlansTheConnection) {
    for (const CHeadCase& test : kHeadCases) {
        SCOPED_TRACE(test.m_Name);
        HTTP_RESPONSE response{};
        response.StatusCode = test.m_Status;
        // The same reason serves every row, which is why the 204 row expects "204 OK".
        response.pReason = "OK";
        response.ReasonLength = 2;
        // Null leaves the zeroed slot alone, which is how the header counts as not given by the
        // application.
        if (test.m_ContentLength != nullptr) {
            response.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = test.m_ContentLength;
            response.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength =
                static_cast<USHORT>(std::strlen(test.m_ContentLength));
        }
        if (test.m_Connection != nullptr) {
            response.Headers.KnownHeaders[HttpHeaderConnection].pRawValue = test.m_Connection;
            response.Headers.KnownHeaders[HttpHeaderConnection].RawValueLength =
                static_cast<USHORT>(std::strlen(test.m_Connection));
        }
        CRequestFacts facts;
        facts.m_Version = test.m_Version;
        facts.m_IsHead = test.m_IsHead;
        std::string out;
        CResponsePlan plan;
        ASSERT_EQ(AppendResponseHead(response, test.m_Flags, facts, test.m_Complete, test.m_BodyLength, out, plan),
                  static_cast<DWORD>(NO_ERROR));
        // WithoutDate lets a head without a Date pass, so its presence is checked here. The
        // leading CRLF proves that it starts a line of its own.
        EXPECT_NE(out.find("\r\nDate: "), std::string::npos);
        EXPECT_EQ(WithoutDate(out), test.m_Expected);
        EXPECT_EQ(plan.m_Close, test.m_Close);
        EXPECT_EQ(plan.m_SendBody, test.m_SendBody);
    }
}

// One response is written twice. With more data to come, the application's 10 is planned as the
// length still owed; as a complete response of 3 bytes, the counted 3 replaces the 10 in the head
// and nothing is left to plan.
TEST(ResponseHead, AnnouncedLengthIsPlannedOnlyForALaterBody) {
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = " 10 ";
    // Four characters, both spaces included: the value has to be trimmed before it reads as 10.
    response.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength = 4;
    std::string out;
    CResponsePlan plan;
    ASSERT_EQ(AppendResponseHead(response, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, {}, false, 0, out, plan),
              static_cast<DWORD>(NO_ERROR));
    EXPECT_TRUE(plan.m_HasLength);
    EXPECT_EQ(plan.m_Length, 10u);
    // Emptied so that the search below sees the second head alone. The plan is deliberately
    // reused: m_HasLength is true from the first call and must be set back.
    out.clear();
    ASSERT_EQ(AppendResponseHead(response, 0, {}, true, 3, out, plan), static_cast<DWORD>(NO_ERROR));
    EXPECT_FALSE(plan.m_HasLength);
    EXPECT_NE(out.find("Content-Length: 3\r\n"), std::string::npos);
}

// Each row spoils one part of an otherwise acceptable response, so the refusal can be put down to
// that part.
TEST(ResponseHead, RefusesWhatCannotBeWrittenSafely) {
    // The numbers are the lengths of name and value. "X A:b" holds a space and a colon, neither of
    // which may stand in a header name.
    HTTP_UNKNOWN_HEADER spaceInName{5, 1, "X A:b", "v"};
    // Written out as it is, this value would end its line after "a" and begin another header line
    // with "b".
    HTTP_UNKNOWN_HEADER crlfValue{7, 4, "X-Value", "a\r\nb"};
    struct CCase {
        const char* m_Name;
        USHORT m_Status;
        const char* m_Reason;
        // Given by hand, because strlen would stop at the NUL in "a\0b" and report 1 instead of 3,
        // hiding the very character under test.
        USHORT m_ReasonLength;
        // The row with 18446744073709551616 is 2 to the 64th, 20 digits long and one more than 64
        // unsigned bits can hold.
        const char* m_Length;
        HTTP_UNKNOWN_HEADER* m_Unknown;
    } cases[] = {
        {"status below 100", 99, nullptr, 0, nullptr, nullptr},
        {"status above 999", 1000, nullptr, 0, nullptr, nullptr},
        {"LF in the reason", 200, "a\nb", 3, nullptr, nullptr},
        {"NUL in the reason", 200, "a\0b", 3, nullptr, nullptr},
        {"length not a number", 200, nullptr, 0, "1x", nullptr},
        {"length past 19 digits", 200, nullptr, 0, "18446744073709551616", nullptr},
        {"header name not a token", 200, nullptr, 0, nullptr, &spaceInName},
        {"CRLF in a header value", 200, nullptr, 0, nullptr, &crlfValue},
    };
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.m_Name);
        HTTP_RESPONSE response{};
        response.StatusCode = test.m_Status;
        response.pReason = test.m_Reason;
        response.ReasonLength = test.m_ReasonLength;
        if (test.m_Length != nullptr) {
            response.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = test.m_Length;
            response.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength =
                static_cast<USHORT>(std::strlen(test.m_Length));
        }
        if (test.m_Unknown != nullptr) {
            response.Headers.UnknownHeaderCount = 1;
            response.Headers.pUnknownHeaders = test.m_Unknown;
        }
        std::string out;
        CResponsePlan plan;
        // The response is passed as incomplete, since there the application's own Content-Length
        // is the one that counts.
        EXPECT_EQ(AppendResponseHead(response, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, {}, false, 0, out, plan),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // A refusal must leave no part of a head behind, even when the bad part comes after good
        // ones.
        EXPECT_TRUE(out.empty());
    }
}

// A file of `size` bytes, open for the test's chunks.
class CScratchFile {
  public:
    // The name is removed as soon as the file is made; the file itself lives on while its
    // descriptor is open, so a test that dies leaves nothing in /tmp.
    explicit CScratchFile(std::size_t size) {
        char name[] = "/tmp/resolvechunksXXXXXX";
        m_Fd = ::mkstemp(name);
        ::unlink(name);
        std::string bytes(size, 'f');
        // A handle is made only when every byte was written. After a short write the descriptor is
        // closed and Ok() stays false.
        if (m_Fd >= 0 && ::write(m_Fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
            m_Handle = Platform::HandleFromFd(m_Fd);
        else if (m_Fd >= 0)
            ::close(m_Fd);
    }
    // A copy would close the same handle a second time.
    CScratchFile(const CScratchFile&) = delete;
    CScratchFile& operator=(const CScratchFile&) = delete;
    ~CScratchFile() {
        if (m_Handle != nullptr) CloseHandle(m_Handle);
    }
    // Still owned by this object, so chunks built on it must be used before the object goes out of
    // scope.
    HANDLE Handle() const { return m_Handle; }
    bool Ok() const { return m_Handle != nullptr; }

  private:
    int m_Fd = -1;
    HANDLE m_Handle = nullptr;
};

// Points at the caller's bytes without copying them. Pointer and length aren't checked against
// each other, so a test can build a null buffer of 3 bytes.
HTTP_DATA_CHUNK Memory(const char* bytes, ULONG length) {
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = const_cast<char*>(bytes);
    chunk.FromMemory.BufferLength = length;
    return chunk;
}

// The range goes in as given, including HTTP_BYTE_RANGE_TO_EOF as a length, so ranges outside the
// file can be built too.
HTTP_DATA_CHUNK File(HANDLE handle, ULONGLONG offset, ULONGLONG length) {
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    chunk.FromFileHandle.FileHandle = handle;
    chunk.FromFileHandle.ByteRange.StartingOffset.QuadPart = offset;
    chunk.FromFileHandle.ByteRange.Length.QuadPart = length;
    return chunk;
}

// Five chunks give three pieces. The empty memory chunk and the range that starts at byte 100 of a
// 100-byte file have nothing to send and are dropped without an error; the range from 90 to the
// end is measured as 10.
TEST(ResolveChunks, PiecesSkipWhatIsEmptyAndMeasureRangesToTheEnd) {
    CScratchFile file(100);
    ASSERT_TRUE(file.Ok());
    std::vector<HTTP_DATA_CHUNK> chunks = {Memory("head", 4), Memory(nullptr, 0), File(file.Handle(), 10, 20),
                                           File(file.Handle(), 90, HTTP_BYTE_RANGE_TO_EOF),
                                           File(file.Handle(), 100, HTTP_BYTE_RANGE_TO_EOF)};
    std::vector<CBodyPiece> pieces;
    std::uint64_t total = 0;
    ASSERT_EQ(ResolveChunks(chunks.data(), static_cast<USHORT>(chunks.size()), pieces, total),
              static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(total, 4u + 20u + 10u);
    // Fatal on a mismatch, because the lines below index three pieces.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_FALSE(pieces[0].IsFile());
    EXPECT_EQ(pieces[0].m_Length, 4u);
    EXPECT_TRUE(pieces[1].IsFile());
    EXPECT_EQ(pieces[1].m_Offset, 10u);
    EXPECT_EQ(pieces[1].m_Length, 20u);
    EXPECT_EQ(pieces[2].m_Offset, 90u);
    EXPECT_EQ(pieces[2].m_Length, 10u);
}

// The file's bounds are tested one byte over: offset 101 in 100 bytes, and 50 + 51 = 101. Offset
// 100 itself is accepted in the test above.
TEST(ResolveChunks, RefusesWhatCannotBeSent) {
    CScratchFile file(100);
    ASSERT_TRUE(file.Ok());
    // A pipe has a valid handle but no size or offsets to take a range from.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    HANDLE pipeHandle = Platform::HandleFromFd(pipeFds[0]);
    HTTP_DATA_CHUNK unknownType{};
    unknownType.DataChunkType = HttpDataChunkMaximum;
    struct CCase {
        const char* m_Name;
        HTTP_DATA_CHUNK m_Chunk;
    } cases[] = {
        {"memory without a buffer", Memory(nullptr, 3)},
        {"unknown type", unknownType},
        {"not a file", File(pipeHandle, 0, 1)},
        {"offset past the end", File(file.Handle(), 101, HTTP_BYTE_RANGE_TO_EOF)},
        {"range past the end", File(file.Handle(), 50, 51)},
    };
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.m_Name);
        std::vector<CBodyPiece> pieces;
        std::uint64_t total = 0;
        EXPECT_EQ(ResolveChunks(&test.m_Chunk, 1, pieces, total), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    std::vector<CBodyPiece> pieces;
    std::uint64_t total = 0;
    // A null array is refused when it claims a chunk and accepted when the count is 0, which is a
    // response without a body.
    EXPECT_EQ(ResolveChunks(nullptr, 1, pieces, total), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ResolveChunks(nullptr, 0, pieces, total), static_cast<DWORD>(NO_ERROR));
    // The read end is closed through its handle; the write end never had one and is closed as a
    // plain descriptor.
    CloseHandle(pipeHandle);
    ::close(pipeFds[1]);
}

}  // namespace
