/*
 * Formats a block of bytes as a hex and character dump and prints it with one Trace call, so
 * label, length and dump go out together.
 */
#include "auth/TokenDump.h"

#include <string>

#include "platform/Crypto.h"
#include "server/Trace.h"
#include "server/TraceText.h"

namespace Auth {

using HTTPServer::Trace;
using HTTPServer::Wide;

bool DumpBuffer(PCWSTR label, const void* data, ULONG length) {
    std::u16string dump = u"<NULL>\n";
    if (length != 0) {
        // Lines end in "\n" alone, like every other trace line.
        const DWORD flags = CRYPT_STRING_HEXASCII | CRYPT_STRING_NOCR;
        const auto* bytes = static_cast<const BYTE*>(data);
        DWORD size = 0;
        // Called without a buffer, this only reports the size needed, terminating NUL included;
        // the second call sets size to the characters written without it, hence the final resize.
        if (!CryptBinaryToStringW(bytes, length, flags, nullptr, &size)) return false;
        dump.assign(size, u'\0');
        if (!CryptBinaryToStringW(bytes, length, flags, dump.data(), &size)) return false;
        dump.resize(size);
    }
    if (label != nullptr) {
        Trace("{}: Length:{},\n{}", Wide(label), length, Wide(dump));
    } else {
        Trace("Length:{}, \n{}", length, Wide(dump));
    }
    return true;
}

}  // namespace Auth
