// Reading the request record's known headers as the byte strings pages work on.
#pragma once

#include <string>

#include "platform/HttpApi.h"

namespace HTTPServer {

// The raw value of a known request header, by its length (the value may hold
// any byte); empty when the header is absent.
inline std::string KnownHeaderValue(const HTTP_REQUEST* request, HTTP_HEADER_ID id) {
    const HTTP_KNOWN_HEADER& header = request->Headers.KnownHeaders[id];
    if (header.pRawValue == nullptr || header.RawValueLength == 0) return {};
    return std::string(header.pRawValue, header.RawValueLength);
}

}  // namespace HTTPServer
