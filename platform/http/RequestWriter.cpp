/*
 * Lays a parsed request out as one HTTP_REQUEST record followed by everything it points to, in a
 * single buffer. Lay runs the same sequence of Take calls for both entry points: MeasureRequest
 * gives it no buffer and gets the size, WriteRequest gives it the real one and fills it. The
 * caller therefore measures first, provides that much room, and writes with the same arguments.
 * Pointers in the record lead into that buffer, so it must stay where it is while the record is in
 * use.
 */
#include "platform/http/RequestWriter.h"

#include <algorithm>
#include <cstring>

namespace Platform::Http {

namespace {

constexpr std::size_t kAddressRoom = 32;  // a sockaddr_in6, rounded up

// Hands out space in the buffer in writing order; with no buffer it only
// counts, so measuring and writing can never disagree.
class CLayout {
  public:
    explicit CLayout(char* buffer) : m_Buffer(buffer) {}

    char* Take(std::size_t size, std::size_t alignment) {
        // Rounds up to the alignment, which must be a power of two: 13 with alignment 8 becomes
        // 16. Only the offset is rounded, so the buffer itself must start on an 8-byte boundary.
        m_Size = (m_Size + alignment - 1) & ~(alignment - 1);
        char* place = m_Buffer == nullptr ? nullptr : m_Buffer + m_Size;
        m_Size += size;
        return place;
    }
    bool Writing() const { return m_Buffer != nullptr; }
    std::size_t Size() const { return m_Size; }

  private:
    char* m_Buffer;
    std::size_t m_Size = 0;
};

// Appends a NUL-terminated byte string and returns it.
const char* PutText(CLayout& layout, std::string_view text) {
    // Room is taken for the NUL, but the length fields that go with these strings do not count it.
    char* place = layout.Take(text.size() + 1, 1);
    if (place != nullptr) {
        // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
        if (!text.empty()) std::memcpy(place, text.data(), text.size());
        place[text.size()] = '\0';
    }
    return place;
}

// A header's lines joined with ", ", NUL-terminated.
const char* PutJoined(CLayout& layout, const CRequestHead& head, const char* base, const CHeaderGroup& group) {
    // The group's length must already include the separators: "a" and "bc" join to "a, bc", 5
    // bytes plus the NUL.
    char* place = layout.Take(group.m_Length + 1, 1);
    if (place == nullptr) return nullptr;
    char* out = place;
    // Follows the lines of one header through m_Next; a negative index ends the chain.
    for (std::int32_t index = group.m_First; index >= 0;) {
        const CHeaderLine& line = head.m_Lines[static_cast<std::size_t>(index)];
        if (out != place) {
            *out++ = ',';
            *out++ = ' ';
        }
        std::memcpy(out, base + line.m_Value, line.m_ValueLength);
        out += line.m_ValueLength;
        index = line.m_Next;
    }
    *out = '\0';
    return place;
}

void Lay(CLayout& layout, const CRequestHead& head, const char* base, const CRequestIdentity& identity,
         const CRequestBody& body) {
    // First, at offset 0, so the start of the buffer is the record itself. Each Take in this
    // function stays outside the Writing() blocks; one moved inside would be missing from the
    // measured size.
    auto* request = reinterpret_cast<HTTP_REQUEST*>(layout.Take(sizeof(HTTP_REQUEST), 8));
    auto* unknown =
        reinterpret_cast<HTTP_UNKNOWN_HEADER*>(layout.Take(head.m_Unknown.size() * sizeof(HTTP_UNKNOWN_HEADER), 8));
    char* remote = layout.Take(kAddressRoom, 8);
    char* local = layout.Take(kAddressRoom, 8);
    // Without a body no chunk is laid out, and the zeroed record keeps its chunk count of 0 and
    // null pointer.
    auto* chunk =
        body.m_Length != 0 ? reinterpret_cast<HTTP_DATA_CHUNK*>(layout.Take(sizeof(HTTP_DATA_CHUNK), 8)) : nullptr;
    const CCookedUrl& url = head.m_Url;
    auto* cooked = reinterpret_cast<char16_t*>(layout.Take((url.m_Text.size() + 1) * sizeof(char16_t), 2));

    if (layout.Writing()) {
        // Zeroing first lets the later steps fill in just what the request has; absent headers,
        // SSL facts and body stay null or 0.
        std::memset(request, 0, sizeof *request);
        request->Flags = body.m_More ? HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS : 0;
        request->ConnectionId = identity.m_ConnectionId;
        request->RequestId = identity.m_RequestId;
        request->UrlContext = identity.m_UrlContext;
        // The parser's 10 or 11 becomes minor version 0 or 1. An HTTP/2 request has this
        // overwritten with 2.0 just below.
        request->Version = HTTP_VERSION{1, static_cast<USHORT>(head.m_Version - 10)};
        if (identity.m_Http2) {
            request->Flags |= HTTP_REQUEST_FLAG_HTTP2;
            request->Version = HTTP_VERSION{2, 0};
        }
        request->Verb = head.m_Verb;
        // Capped at the room taken above, so a longer address is cut off instead of running into
        // the next block.
        std::memcpy(remote, identity.m_Remote, std::min(identity.m_RemoteLength, kAddressRoom));
        std::memcpy(local, identity.m_Local, std::min(identity.m_LocalLength, kAddressRoom));
        request->Address.pRemoteAddress = reinterpret_cast<sockaddr*>(remote);
        request->Address.pLocalAddress = reinterpret_cast<sockaddr*>(local);
        request->BytesReceived = head.m_HeadLength + body.m_Length;

        std::memcpy(cooked, url.m_Text.data(), url.m_Text.size() * sizeof(char16_t));
        cooked[url.m_Text.size()] = u'\0';
        HTTP_COOKED_URL& out = request->CookedUrl;
        // These lengths are in bytes without the NUL: a URL of 9 characters gives 18.
        out.FullUrlLength = static_cast<USHORT>(url.m_Text.size() * 2);
        out.HostLength = static_cast<USHORT>(url.m_HostLength * 2);
        out.AbsPathLength = static_cast<USHORT>(url.m_PathLength * 2);
        out.QueryStringLength = static_cast<USHORT>(url.m_HasQuery ? url.m_QueryLength * 2 : 0);
        out.pFullUrl = cooked;
        // Host, path and query point into the one cooked URL and have no NUL of their own, so a
        // reader must go by their lengths.
        out.pHost = cooked + url.m_HostOffset;
        out.pAbsPath = cooked + url.m_PathOffset;
        // A null pointer means there was no query part, which differs from one that is present but
        // empty.
        out.pQueryString = url.m_HasQuery ? cooked + url.m_QueryOffset : nullptr;
    }

    if (identity.m_Ssl != nullptr) {
        const CSslFacts& facts = *identity.m_Ssl;
        auto* info = reinterpret_cast<HTTP_SSL_INFO*>(layout.Take(sizeof(HTTP_SSL_INFO), 8));
        const char* issuer = PutText(layout, facts.m_Issuer);
        const char* subject = PutText(layout, facts.m_Subject);
        if (layout.Writing()) {
            std::memset(info, 0, sizeof *info);
            info->ServerCertKeySize = static_cast<USHORT>(facts.m_ServerKeyBits);
            info->ConnectionKeySize = static_cast<USHORT>(facts.m_CipherBits);
            info->ServerCertIssuerSize = static_cast<ULONG>(facts.m_Issuer.size());
            info->ServerCertSubjectSize = static_cast<ULONG>(facts.m_Subject.size());
            info->pServerCertIssuer = issuer;
            info->pServerCertSubject = subject;
            request->pSslInfo = info;
        }
        bool bound = !facts.m_ChannelToken.empty();
        // The protocol entry is there for each SSL connection; a channel token adds a second one.
        USHORT count = bound ? 2 : 1;
        auto* entries = reinterpret_cast<HTTP_REQUEST_INFO*>(layout.Take(count * sizeof(HTTP_REQUEST_INFO), 8));
        auto* protocol = reinterpret_cast<HTTP_SSL_PROTOCOL_INFO*>(layout.Take(sizeof(HTTP_SSL_PROTOCOL_INFO), 8));
        if (layout.Writing()) {
            std::memset(protocol, 0, sizeof *protocol);
            protocol->Protocol = facts.m_Protocol;
            protocol->CipherStrength = facts.m_CipherBits;
            // The protocol goes last: index 1 when there is a token, else index 0. That leaves
            // entry 0 for the channel binding filled in below.
            HTTP_REQUEST_INFO& entry = entries[count - 1];
            entry.InfoType = HttpRequestInfoTypeSslProtocol;
            entry.InfoLength = sizeof(HTTP_SSL_PROTOCOL_INFO);
            entry.pInfo = protocol;
            request->RequestInfoCount = count;
            request->pRequestInfo = entries;
        }
        if (bound) {
            auto* status = reinterpret_cast<HTTP_REQUEST_CHANNEL_BIND_STATUS*>(
                layout.Take(sizeof(HTTP_REQUEST_CHANNEL_BIND_STATUS), 8));
            char* token = layout.Take(facts.m_ChannelToken.size(), 8);
            if (layout.Writing()) {
                std::memcpy(token, facts.m_ChannelToken.data(), facts.m_ChannelToken.size());
                std::memset(status, 0, sizeof *status);
                status->ChannelToken = reinterpret_cast<unsigned char*>(token);
                status->ChannelTokenSize = static_cast<ULONG>(facts.m_ChannelToken.size());
                entries[0].InfoType = HttpRequestInfoTypeChannelBind;
                entries[0].InfoLength = sizeof(HTTP_REQUEST_CHANNEL_BIND_STATUS);
                entries[0].pInfo = status;
            }
        }
    }

    // The method's text is stored just for a verb without an id of its own; otherwise pUnknownVerb
    // stays null.
    if (head.m_Verb == HttpVerbUnknown) {
        const char* verb = PutText(layout, head.Text(base, head.m_Method, head.m_MethodLength));
        if (layout.Writing()) {
            request->pUnknownVerb = verb;
            request->UnknownVerbLength = static_cast<USHORT>(head.m_MethodLength);
        }
    }
    const char* rawUrl = PutText(layout, head.Text(base, head.m_Target, head.m_TargetLength));
    if (layout.Writing()) {
        request->pRawUrl = rawUrl;
        request->RawUrlLength = static_cast<USHORT>(head.m_TargetLength);
    }

    for (std::size_t id = 0; id < head.m_Known.size(); ++id) {
        const CHeaderGroup& group = head.m_Known[id];
        // Tests the number of lines, not the length, so a header sent with an empty value still
        // gets a pointer to an empty string, while an absent one stays null.
        if (group.m_Count == 0) continue;
        const char* value = PutJoined(layout, head, base, group);
        if (layout.Writing()) {
            request->Headers.KnownHeaders[id].pRawValue = value;
            request->Headers.KnownHeaders[id].RawValueLength = static_cast<USHORT>(group.m_Length);
        }
    }
    for (std::size_t index = 0; index < head.m_Unknown.size(); ++index) {
        const CHeaderGroup& group = head.m_Unknown[index];
        // Lines of the same unknown header share one entry, which shows the name as the first line
        // spelled it.
        const CHeaderLine& first = head.m_Lines[static_cast<std::size_t>(group.m_First)];
        const char* name = PutText(layout, head.Text(base, first.m_Name, first.m_NameLength));
        const char* value = PutJoined(layout, head, base, group);
        if (layout.Writing()) {
            unknown[index].NameLength = static_cast<USHORT>(first.m_NameLength);
            unknown[index].pName = name;
            unknown[index].RawValueLength = static_cast<USHORT>(group.m_Length);
            unknown[index].pRawValue = value;
        }
    }
    if (layout.Writing()) {
        request->Headers.UnknownHeaderCount = static_cast<USHORT>(head.m_Unknown.size());
        // Take returns an address even for 0 bytes, so an empty table has to be turned into null
        // here.
        request->Headers.pUnknownHeaders = head.m_Unknown.empty() ? nullptr : unknown;
    }

    if (body.m_Length != 0) {
        // The body comes last and is copied, so the record does not depend on the caller's body
        // bytes afterwards.
        char* bytes = layout.Take(body.m_Length, 8);
        if (layout.Writing()) {
            std::memcpy(bytes, body.m_Bytes, body.m_Length);
            chunk->DataChunkType = HttpDataChunkFromMemory;
            chunk->FromMemory.pBuffer = bytes;
            chunk->FromMemory.BufferLength = static_cast<ULONG>(body.m_Length);
            request->EntityChunkCount = 1;
            request->pEntityChunks = chunk;
        }
    }
}

}  // namespace

// Returns the exact number of bytes WriteRequest uses for the same arguments, padding included.
std::size_t MeasureRequest(const CRequestHead& head, const char* base, const CRequestIdentity& identity,
                           const CRequestBody& body) {
    CLayout layout(nullptr);
    Lay(layout, head, base, identity, body);
    return layout.Size();
}

// The buffer must hold at least what MeasureRequest returned; nothing here checks its size.
void WriteRequest(const CRequestHead& head, const char* base, const CRequestIdentity& identity,
                  const CRequestBody& body, void* buffer) {
    CLayout layout(static_cast<char*>(buffer));
    Lay(layout, head, base, identity, body);
}

}  // namespace Platform::Http
