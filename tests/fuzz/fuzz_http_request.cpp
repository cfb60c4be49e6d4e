// The HTTP layer's request path on arbitrary bytes, the way a connection runs
// it: the head parsed as it arrives in pieces (each piece in a buffer of
// exactly its size, so a read past what arrived is caught), then the Host
// check and the cooked URL, the request record measured and written, the
// chunked body de-chunked into a small sink, and pipelined requests after it.
// Every outcome is either a record whose pointers all stay inside its buffer
// or one of the layer's error pages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "platform/HttpApi.h"
#include "platform/http/CookedUrl.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/RequestHead.h"
#include "platform/http/RequestParser.h"
#include "platform/http/RequestWriter.h"

namespace {

using namespace Platform::Http;

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Inside(const void* pointer, std::size_t length, const char* buffer, std::size_t size) {
    auto* p = static_cast<const char*>(pointer);
    return p >= buffer && length <= size && p - buffer <= static_cast<std::ptrdiff_t>(size - length);
}

// Every pointer of the record points into its own buffer, lengths included.
void CheckRecord(const char* buffer, std::size_t size) {
    const auto* request = reinterpret_cast<const HTTP_REQUEST*>(buffer);
    if (request->UnknownVerbLength != 0) Check(Inside(request->pUnknownVerb, request->UnknownVerbLength, buffer, size));
    Check(Inside(request->pRawUrl, request->RawUrlLength, buffer, size));
    const HTTP_COOKED_URL& url = request->CookedUrl;
    Check(Inside(url.pFullUrl, url.FullUrlLength, buffer, size));
    if (url.pHost != nullptr) Check(Inside(url.pHost, url.HostLength, buffer, size));
    if (url.pAbsPath != nullptr) Check(Inside(url.pAbsPath, url.AbsPathLength, buffer, size));
    if (url.pQueryString != nullptr) Check(Inside(url.pQueryString, url.QueryStringLength, buffer, size));
    for (const HTTP_KNOWN_HEADER& known : request->Headers.KnownHeaders)
        if (known.RawValueLength != 0) Check(Inside(known.pRawValue, known.RawValueLength + 1u, buffer, size));
    const HTTP_REQUEST_HEADERS& headers = request->Headers;
    if (headers.UnknownHeaderCount != 0) {
        Check(Inside(headers.pUnknownHeaders, headers.UnknownHeaderCount * sizeof(HTTP_UNKNOWN_HEADER), buffer, size));
        for (USHORT i = 0; i < headers.UnknownHeaderCount; ++i) {
            const HTTP_UNKNOWN_HEADER& unknown = headers.pUnknownHeaders[i];
            Check(Inside(unknown.pName, unknown.NameLength, buffer, size));
            Check(Inside(unknown.pRawValue, unknown.RawValueLength, buffer, size));
        }
    }
    if (request->EntityChunkCount != 0) {
        Check(Inside(request->pEntityChunks, request->EntityChunkCount * sizeof(HTTP_DATA_CHUNK), buffer, size));
        for (USHORT i = 0; i < request->EntityChunkCount; ++i) {
            const HTTP_DATA_CHUNK& chunk = request->pEntityChunks[i];
            Check(Inside(chunk.FromMemory.pBuffer, chunk.FromMemory.BufferLength, buffer, size));
        }
    }
}

CHttpSettings SettingsFor(std::uint8_t choice) {
    CHttpSettings settings;
    // Small limits half of the time, so that the limit paths are reached.
    if ((choice & 0x80) != 0) {
        settings.m_MaxFieldBytes = 64u << (choice & 3);
        settings.m_MaxHeadBytes = settings.m_MaxFieldBytes * (1u + ((choice >> 2) & 3));
    }
    return settings;
}

class CHarness {
  public:
    CHarness(std::string_view input, const CHttpSettings& settings, std::size_t step)
        : m_Input(input), m_Settings(settings), m_Step(step) {}

    void Run() {
        std::size_t begin = 0;
        for (int requests = 0; requests < 4 && begin < m_Input.size(); ++requests) {
            if (!OneRequest(begin)) return;
        }
    }

  private:
    // Parses one head starting at `begin`, the bytes arriving m_Step at a time.
    // False when the connection would close.
    bool OneRequest(std::size_t& begin) {
        while (m_Input.size() - begin >= 2 && m_Input[begin] == '\r' && m_Input[begin + 1] == '\n') begin += 2;
        if (begin >= m_Input.size()) return false;
        m_Head.Reset();
        CRequestParser parser(m_Head, m_Settings);
        std::size_t headStart = begin;
        std::size_t end = begin;
        for (;;) {
            end = std::min(m_Input.size(), end + m_Step);
            // The arrived bytes alone, so that ASan sees any read beyond them.
            std::unique_ptr<char[]> arrived(new char[end - headStart]);
            std::memcpy(arrived.get(), m_Input.data() + headStart, end - headStart);
            const char* base = arrived.get();
            boost::system::error_code error;
            std::size_t offset = begin - headStart;
            std::size_t consumed = parser.Put(base, base + offset, end - begin, error);
            begin += consumed;
            if (error == boost::beast::http::error::need_more) {
                if (end == m_Input.size()) return false;  // the client stopped sending
                if (end - headStart >= m_Settings.m_MaxHeadBytes) return ErrorPage(EErrorPage::RequestTooLong);
                if (m_Head.m_TargetLength == 0 && end - headStart > m_Settings.m_MaxFieldBytes)
                    return ErrorPage(EErrorPage::UrlTooLong);
                continue;
            }
            if (error) return ErrorPage(parser.FailurePage(error, std::string_view(base, end - headStart)));
            if (parser.is_header_done()) break;
            if (consumed == 0) return ErrorPage(EErrorPage::BadRequest);
        }
        // From here on the head is read from the whole input, as the connection
        // keeps it in one buffer once it is complete.
        const char* base = m_Input.data() + headStart;
        m_Head.m_HeadLength = static_cast<std::uint32_t>(begin - headStart);
        bool hasHost = m_Head.Known(HttpHeaderHost).m_Count != 0;
        if (m_Head.m_Version >= 11 && !hasHost) return ErrorPage(EErrorPage::InvalidHostname);
        CCookInput input;
        input.m_Target = m_Head.Text(base, m_Head.m_Target, m_Head.m_TargetLength);
        input.m_HasHost = hasHost;
        input.m_Host = m_Head.FirstValue(base, HttpHeaderHost);
        input.m_LocalPort = 8080;
        input.m_LocalHost = "127.0.0.1";
        input.m_AllowAsterisk = m_Head.m_Verb == HttpVerbOPTIONS;
        switch (CookUrl(input, m_Head.m_Url, m_Head.m_Scratch)) {
            case ECookError::None:
                break;
            case ECookError::InvalidHostname:
                return ErrorPage(EErrorPage::InvalidHostname);
            case ECookError::UrlTooLong:
                return ErrorPage(EErrorPage::UrlTooLong);
            case ECookError::InvalidUrl:
                return ErrorPage(EErrorPage::InvalidUrl);
        }
        Check(!m_Head.m_Url.m_Text.empty() && m_Head.m_Url.m_Text.size() <= kMaxCookedCharacters);
        Check(m_Head.m_Url.m_PathOffset + m_Head.m_Url.m_PathLength <= m_Head.m_Url.m_Text.size());

        std::uint64_t remaining = m_Head.m_HasContentLength ? m_Head.m_ContentLength : 0;
        CRequestBody body;
        if (!m_Head.m_Chunked && remaining != 0) {
            body.m_Bytes = m_Input.data() + begin;
            body.m_Length = static_cast<std::size_t>(std::min<std::uint64_t>(m_Input.size() - begin, remaining));
        }
        body.m_More = m_Head.m_Chunked || remaining > body.m_Length;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(40000);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in local = remote;
        local.sin_port = htons(8080);
        CRequestIdentity identity;
        identity.m_ConnectionId = 1;
        identity.m_RequestId = 2;
        identity.m_Remote = &remote;
        identity.m_RemoteLength = sizeof remote;
        identity.m_Local = &local;
        identity.m_LocalLength = sizeof local;
        std::size_t needed = MeasureRequest(m_Head, base, identity, body);
        Check(needed >= sizeof(HTTP_REQUEST));
        // Exactly the measured bytes (new[] aligns them for the record), so
        // that a write past them is caught.
        std::unique_ptr<char[]> record(new char[needed]);
        WriteRequest(m_Head, base, identity, body, record.get());
        CheckRecord(record.get(), needed);
        begin += body.m_Length;
        remaining -= body.m_Length;

        if (m_Head.m_Chunked) {
            char sink[512];
            bool done = false;
            while (begin < m_Input.size()) {
                parser.SetSink(sink, sizeof sink);
                boost::system::error_code error;
                std::size_t consumed = parser.Put(base, m_Input.data() + begin, m_Input.size() - begin, error);
                begin += consumed;
                Check(parser.SinkUsed() <= sizeof sink);
                if (error == boost::beast::http::error::need_more) return false;
                if (error) return false;  // the connection is closed after a bad body
                if (parser.is_done()) {
                    done = true;
                    break;
                }
                if (consumed == 0 && parser.SinkUsed() == 0) return false;
            }
            if (!done) return false;
        } else if (remaining != 0) {
            return false;
        }
        return !m_Head.m_CloseRequested;
    }

    bool ErrorPage(EErrorPage page) {
        std::string out;
        AppendErrorPage(page, out);
        Check(out.compare(0, 9, "HTTP/1.1 ") == 0 && out.find("\r\n\r\n") != std::string::npos);
        return false;
    }

    std::string_view m_Input;
    const CHttpSettings& m_Settings;
    std::size_t m_Step;
    CRequestHead m_Head;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    CHttpSettings settings = SettingsFor(data[0]);
    // The head arrives in pieces of 1 to 127 bytes, or all at once.
    std::size_t step = (data[1] & 0x7F) == 0 ? size : (data[1] & 0x7F);
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    CHarness(input, settings, step).Run();
    return 0;
}
