#include "protocol/FormReader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/TextConv.h"
#include "platform/UrlUnescape.h"

namespace Protocol {

namespace {

constexpr ULONG kReceiveBufferSize = 2048;
// What one name or value may decode to, its terminating NUL included.
constexpr DWORD kDecodeBufferSize = 2084;

// True when the request's Content-Length names more than the limit (a value
// that is no number is left to the receive, which the HTTP layer checked).
bool AnnouncesTooMuch(const HTTP_REQUEST* request) {
    const HTTP_KNOWN_HEADER& header = request->Headers.KnownHeaders[HttpHeaderContentLength];
    if (header.pRawValue == nullptr || header.RawValueLength == 0) return false;
    std::uint64_t length = 0;
    for (USHORT i = 0; i < header.RawValueLength; ++i) {
        const char c = header.pRawValue[i];
        if (c < '0' || c > '9') return false;
        if (length > kMaxFormBodyBytes) return true;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length > kMaxFormBodyBytes;
}

HRESULT GatherBody(const HTTP_REQUEST* request, const CReceiveBody& receive, std::string& body) {
    if (AnnouncesTooMuch(request)) return E_FORM_BODY_TOO_LARGE;
    // Bytes delivered with the request come first. Only memory chunks carry
    // body bytes; reading another kind through FromMemory would follow a
    // pointer that is not one.
    if (request->pEntityChunks != nullptr) {
        for (USHORT i = 0; i < request->EntityChunkCount; ++i) {
            const HTTP_DATA_CHUNK& chunk = request->pEntityChunks[i];
            if (chunk.DataChunkType != HttpDataChunkFromMemory || chunk.FromMemory.pBuffer == nullptr) continue;
            body.append(static_cast<const char*>(chunk.FromMemory.pBuffer), chunk.FromMemory.BufferLength);
            if (body.size() > kMaxFormBodyBytes) return E_FORM_BODY_TOO_LARGE;
        }
    }
    if ((request->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) == 0) return S_OK;

    std::vector<char> buffer(kReceiveBufferSize, '\0');
    for (;;) {
        ULONG received = 0;
        ULONG result = receive(buffer.data(), kReceiveBufferSize, &received);
        if (result != NO_ERROR && result != ERROR_HANDLE_EOF) return HRESULT_FROM_WIN32(result);
        body.append(buffer.data(), std::min(received, kReceiveBufferSize));
        if (body.size() > kMaxFormBodyBytes) return E_FORM_BODY_TOO_LARGE;
        if (result == ERROR_HANDLE_EOF) return S_OK;
    }
}

HRESULT Widen(std::string_view bytes, std::u16string& wide) {
    wide.clear();
    if (bytes.empty()) return S_OK;
    int size = static_cast<int>(bytes.size());
    int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), size, nullptr, 0);
    if (needed <= 0) return HRESULT_FROM_WIN32(GetLastError());
    wide.resize(static_cast<std::size_t>(needed));
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), size, wide.data(), needed) != needed) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}

// Widen, "+" to space, percent-decode: in this order, so that "%2B" stays a
// plus sign while a bare "+" becomes a space.
HRESULT DecodeComponent(std::string_view bytes, std::array<char16_t, kDecodeBufferSize>& buffer,
                        std::u16string& decoded) {
    std::u16string wide;
    HRESULT hr = Widen(bytes, wide);
    if (FAILED(hr)) return hr;
    std::replace(wide.begin(), wide.end(), u'+', u' ');
    DWORD count = kDecodeBufferSize;
    hr = UrlUnescapeW(wide.data(), buffer.data(), &count, URL_UNESCAPE_AS_UTF8);
    if (FAILED(hr)) return hr;
    decoded.assign(buffer.data(), count);
    return S_OK;
}

}  // namespace

HRESULT DecodeFormFields(std::string_view body, CFormFields& fields) {
    fields.clear();
    std::array<char16_t, kDecodeBufferSize> buffer{};
    std::size_t position = 0;
    for (;;) {
        position = body.find_first_not_of('&', position);
        if (position == std::string_view::npos) return S_OK;
        std::size_t end = std::min(body.find('&', position), body.size());
        std::string_view piece = body.substr(position, end - position);
        position = end;

        std::size_t equals = piece.find('=');
        std::string_view rawName = equals == std::string_view::npos ? std::string_view{} : piece.substr(0, equals);
        std::string_view rawValue = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        std::u16string name;
        std::u16string value;
        HRESULT hr = DecodeComponent(rawName, buffer, name);
        if (FAILED(hr)) return hr;
        hr = DecodeComponent(rawValue, buffer, value);
        if (FAILED(hr)) return hr;
        fields[std::move(name)] = std::move(value);
    }
}

HRESULT ReadFormFields(const HTTP_REQUEST* request, const CReceiveBody& receive, CFormFields& fields) {
    fields.clear();  // a failed receive leaves no fields behind
    std::string body;
    HRESULT hr = GatherBody(request, receive, body);
    if (FAILED(hr)) return hr;
    return DecodeFormFields(body, fields);
}

}  // namespace Protocol
