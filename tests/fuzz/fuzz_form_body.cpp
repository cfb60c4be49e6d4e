// Form-body decoding on arbitrary bytes: splitting at "&" and "=", "+" and
// percent escapes, the ANSI widening and the length limit of a decoded piece;
// and the gathering of a body from the request's entity chunk followed by
// receives of arbitrary sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "protocol/FormReader.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

// Input: a split byte (how much arrives with the request, and the receive
// piece size), then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    Protocol::CFormFields fields;
    HRESULT decoded = Protocol::DecodeFormFields(body, fields);
    // A body of n bytes has at most n / 2 + 1 "name=value" pieces.
    Check(fields.size() <= body.size() / 2 + 1);

    std::size_t first =
        std::min<std::size_t>(body.size(), data[0] & 0x0F ? static_cast<std::size_t>(data[0] & 0x0F) * 7 : body.size());
    std::size_t piece = 1 + (data[0] >> 4) * 97;
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = const_cast<char*>(body.data());
    chunk.FromMemory.BufferLength = static_cast<ULONG>(first);
    HTTP_REQUEST request{};
    request.EntityChunkCount = first != 0 ? 1 : 0;
    request.pEntityChunks = first != 0 ? &chunk : nullptr;
    if (first < body.size()) request.Flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
    std::size_t offset = first;
    auto receive = [&](void* buffer, ULONG length, ULONG* received) -> ULONG {
        std::size_t count = std::min<std::size_t>({piece, length, body.size() - offset});
        std::memcpy(buffer, body.data() + offset, count);
        offset += count;
        *received = static_cast<ULONG>(count);
        return offset == body.size() ? ERROR_HANDLE_EOF : NO_ERROR;
    };
    Protocol::CFormFields read;
    HRESULT gathered = Protocol::ReadFormFields(&request, receive, read);
    // However the body arrives, it decodes to the same fields.
    Check(gathered == decoded && read == fields);
    return 0;
}
