#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/ContentPages.h"
#include "pages/EchoSettings.h"
#include "pages/FileHolders.h"
#include "platform/Files.h"
#include "server/Reply.h"

namespace Pages {

namespace {

constexpr ULONG kReceiveSize = 2048;
// How much an echo may write between two looks at the free space.
constexpr ULONGLONG kSpaceCheckBytes = 1ULL << 20;

// The echoed bytes are the client's, yet they come from this server's origin:
// a page elsewhere can post a form whose body is a script. Plain text that is
// never sniffed, in a sandbox without script, cannot act as this origin.
constexpr char kEchoContentType[] = "text/plain; charset=utf-8";
constexpr char kNoSniffName[] = "X-Content-Type-Options";
constexpr char kNoSniffValue[] = "nosniff";
constexpr char kPolicyName[] = "Content-Security-Policy";
constexpr char kPolicyValue[] = "sandbox";
// Body pieces are received 2048 bytes per call but written this much at a
// time: one write per piece made the system calls the echo's largest cost.
constexpr std::size_t kStageSize = 262144;

HRESULT SendTooLarge(HANDLE queue, const HTTP_REQUEST* request) {
    return HTTPServer::SendStatus(queue, request->RequestId, 413, "Payload Too Large");
}

// The length the client announced, when it sent one (the layer has checked
// its form).
std::optional<ULONGLONG> DeclaredLength(const HTTP_REQUEST* request) {
    const HTTP_KNOWN_HEADER& header = request->Headers.KnownHeaders[HttpHeaderContentLength];
    if (header.pRawValue == nullptr || header.RawValueLength == 0) return std::nullopt;
    std::string_view text(header.pRawValue, header.RawValueLength);
    ULONGLONG length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return length;
}

// Whether `needed` more bytes fit on the temporary directory's file system
// with the reserve left over. A file system that cannot be asked is left to
// the writes to find out.
bool Fits(const WCHAR* directory, ULONGLONG needed, const CEchoSettings& settings) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(directory, &available, nullptr, nullptr)) return true;
    return available.QuadPart >= settings.m_DiskReserveBytes &&
           available.QuadPart - settings.m_DiskReserveBytes >= needed;
}

// The head of a 200 answer whose body follows in a separate send.
HRESULT SendEchoHead(HANDLE queue, const HTTP_REQUEST* request, ULONGLONG length) {
    HTTP_RESPONSE response{};
    HTTP_UNKNOWN_HEADER safety[2] = {};
    if (length != 0) {
        HTTPServer::SetKnownHeader(response, HttpHeaderContentType, kEchoContentType);
        safety[0] = {sizeof kNoSniffName - 1, sizeof kNoSniffValue - 1, kNoSniffName, kNoSniffValue};
        safety[1] = {sizeof kPolicyName - 1, sizeof kPolicyValue - 1, kPolicyName, kPolicyValue};
        response.Headers.UnknownHeaderCount = 2;
        response.Headers.pUnknownHeaders = safety;
    }
    return HTTPServer::SendHeadWithLength(queue, response, request->RequestId, length);
}

// A body that came whole with the request: sent back from where it lies. Every
// chunk counts, not only the first, so nothing delivered is dropped.
ULONG EchoDeliveredBody(HANDLE queue, const HTTP_REQUEST* request) {
    if (request->EntityChunkCount == 0 || request->pEntityChunks == nullptr)
        return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 200, "OK"));
    ULONGLONG length = 0;
    for (USHORT i = 0; i < request->EntityChunkCount; ++i) length += request->pEntityChunks[i].FromMemory.BufferLength;
    HRESULT result = SendEchoHead(queue, request, length);
    if (FAILED(result)) return static_cast<ULONG>(result);
    std::vector<HTTP_DATA_CHUNK> chunks(request->pEntityChunks, request->pEntityChunks + request->EntityChunkCount);
    ULONG sent = 0;
    return HttpSendResponseEntityBody(queue, request->RequestId, 0, request->EntityChunkCount, chunks.data(), &sent,
                                      nullptr, 0, nullptr, nullptr);
}

enum class EStage { Written, TooLarge, Failed };

// Writes bytes already received to the staging file, counting them; a body
// past the maximum, or one that would eat into the disk reserve, is not
// written on.
class CStager {
  public:
    CStager(HANDLE file, const WCHAR* directory, const CEchoSettings& settings)
        : m_File(file), m_Directory(directory), m_Settings(settings) {}

    EStage Stage(const void* bytes, ULONG length) {
        if (length == 0) return EStage::Written;
        if (length > m_Settings.m_MaxBytes - m_Count) return EStage::TooLarge;
        if (m_Count + length > m_CheckedUpTo) {
            ULONGLONG needed = length + kSpaceCheckBytes;
            if (!Fits(m_Directory, needed, m_Settings)) return EStage::Failed;
            m_CheckedUpTo = m_Count + needed;
        }
        m_Count += length;
        DWORD written = 0;
        return WriteFile(m_File, bytes, length, &written, nullptr) != FALSE ? EStage::Written : EStage::Failed;
    }
    ULONGLONG Count() const { return m_Count; }

  private:
    HANDLE m_File;
    const WCHAR* m_Directory;
    const CEchoSettings& m_Settings;
    ULONGLONG m_Count = 0;
    // Bytes up to this count were known to fit at the last look.
    ULONGLONG m_CheckedUpTo = 0;
};

}  // namespace

ULONG OnPostEcho(HANDLE queue, const HTTP_REQUEST* request) {
    return OnPostEcho(queue, request, EchoSettings());
}

ULONG OnPostEcho(HANDLE queue, const HTTP_REQUEST* request, const CEchoSettings& settings) {
    if ((request->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) == 0) return EchoDeliveredBody(queue, request);

    // Refused before anything is written, while the body is still unread.
    std::optional<ULONGLONG> declared = DeclaredLength(request);
    if (declared && *declared > settings.m_MaxBytes) return static_cast<ULONG>(SendTooLarge(queue, request));

    WCHAR directory[MAX_PATH] = {};
    DWORD length = GetTempPathW(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH)
        return static_cast<ULONG>(HTTPServer::SendInternalError(queue, request->RequestId));
    if (declared && !Fits(directory, *declared, settings))
        return static_cast<ULONG>(HTTPServer::SendInternalError(queue, request->RequestId));
    WCHAR name[MAX_PATH] = {};
    if (GetTempFileNameW(directory, u"New", 0, name) == 0)
        return static_cast<ULONG>(HTTPServer::SendInternalError(queue, request->RequestId));

    // Released in reverse: the handle is closed, then the file removed.
    Pages::CTemporaryFile staging(name);
    Pages::CFileHandle file(
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Ends the echo: nothing is left behind before the client hears of it.
    auto fail = [&](EStage stage = EStage::Failed) {
        file.Close();
        staging.Close();
        return static_cast<ULONG>(stage == EStage::TooLarge ? SendTooLarge(queue, request)
                                                            : HTTPServer::SendInternalError(queue, request->RequestId));
    };
    if (!file.IsValid()) return fail();

    CStager stager(file.Get(), directory, settings);
    // Parts of the body that came with the request come first.
    for (USHORT i = 0; i < request->EntityChunkCount && request->pEntityChunks != nullptr; ++i) {
        const HTTP_DATA_CHUNK& chunk = request->pEntityChunks[i];
        EStage stage = stager.Stage(chunk.FromMemory.pBuffer, chunk.FromMemory.BufferLength);
        if (stage != EStage::Written) return fail(stage);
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
            EStage stage = stager.Stage(buffer.data(), static_cast<ULONG>(held));
            if (stage != EStage::Written) return fail(stage);
            held = 0;
        }
        if (end) break;
    }

    if (FAILED(SendEchoHead(queue, request, stager.Count()))) return fail();
    return static_cast<ULONG>(HTTPServer::SendFileBody(queue, request->RequestId, file.Get()));
}

}  // namespace Pages
