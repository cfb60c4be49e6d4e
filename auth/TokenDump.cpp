#include "auth/TokenDump.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/Crypto.h"
#include "server/Trace.h"
#include "server/TraceText.h"

namespace Auth {

using HTTPServer::Trace;
using HTTPServer::Wide;

namespace {

bool HexDump(const void* data, ULONG length, std::u16string& dump) {
    dump = u"<NULL>\n";
    if (length == 0) return true;
    // Lines end in "\n" alone, like every other trace line.
    const DWORD flags = CRYPT_STRING_HEXASCII | CRYPT_STRING_NOCR;
    const auto* bytes = static_cast<const BYTE*>(data);
    DWORD size = 0;
    if (!CryptBinaryToStringW(bytes, length, flags, nullptr, &size)) return false;
    dump.assign(size, u'\0');
    if (!CryptBinaryToStringW(bytes, length, flags, dump.data(), &size)) return false;
    dump.resize(size);
    return true;
}

}  // namespace

bool DumpBuffer(PCWSTR label, const void* data, ULONG length) {
    return DumpBufferStart(label, data, length, length);
}

bool DumpBufferStart(PCWSTR label, const void* data, ULONG length, ULONG shown) {
    shown = std::min(shown, length);
    std::u16string dump;
    if (!HexDump(data, shown, dump)) return false;
    std::string rest = shown < length ? fmt::format("... {} more bytes not shown\n", length - shown) : std::string{};
    if (label != nullptr) {
        Trace("{}: Length:{},\n{}{}", Wide(label), length, Wide(dump), rest);
    } else {
        Trace("Length:{}, \n{}{}", length, Wide(dump), rest);
    }
    return true;
}

std::string HeaderStart(const std::string& header, std::size_t shown) {
    if (header.size() <= shown) return HTTPServer::PrintableText(header);
    return fmt::format("{}... ({} more characters not shown)", HTTPServer::PrintableText(header.substr(0, shown)),
                       header.size() - shown);
}

}  // namespace Auth
