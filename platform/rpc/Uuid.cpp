/*
 * Creates random UUIDs and turns them into text behind the RPC function names. UuidCreate first
 * consults a process-wide result that tests can force, then fills the structure from OpenSSL's
 * generator. UuidToStringA allocates the text it returns, and RpcStringFreeA must release it.
 */
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Rpc.h"
#include "platform/rpc/RpcTestSeam.h"

namespace {

std::atomic<RPC_STATUS> g_ForcedResult{RPC_S_OK};

constexpr std::size_t kTextLength = 36;

}  // namespace

namespace Platform {

void SetUuidCreateResultForTesting(RPC_STATUS result) {
    g_ForcedResult.store(result);
}

}  // namespace Platform

extern "C" RPC_STATUS UuidCreate(UUID* Uuid) {
    if (Uuid == nullptr) return RPC_S_INVALID_ARG;
    RPC_STATUS forced = g_ForcedResult.load();
    if (forced != RPC_S_OK && forced != RPC_S_UUID_LOCAL_ONLY) return forced;

    // Session ids are bearer tokens, so the bytes come from the CSPRNG, which
    // fails rather than fall back to a guessable source.
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return RPC_S_UUID_NO_ADDRESS;
    // The top bits are overwritten and the rest stay random: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    // Assembled by shifts, first byte highest, so the printed text shows the random bytes in order
    // whatever the machine's byte order.
    Uuid->Data1 = (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | ULONG{bytes[3]};
    Uuid->Data2 = static_cast<USHORT>((bytes[4] << 8) | bytes[5]);
    Uuid->Data3 = static_cast<USHORT>((bytes[6] << 8) | bytes[7]);
    std::memcpy(Uuid->Data4, bytes + 8, 8);
    // At this point the value is RPC_S_OK or RPC_S_UUID_LOCAL_ONLY, and the UUID is filled in for
    // both.
    return forced;
}

extern "C" RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
    if (Uuid == nullptr || StringUuid == nullptr) return RPC_S_INVALID_ARG;
    // 32 hexadecimal digits and 4 hyphens make 36 characters, plus the terminator. It must be
    // malloc, because RpcStringFreeA calls free.
    auto* text = static_cast<char*>(std::malloc(kTextLength + 1));
    if (text == nullptr) return RPC_S_OUT_OF_MEMORY;
    const UCHAR* d = Uuid->Data4;
    std::snprintf(text, kTextLength + 1, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(Uuid->Data1), static_cast<unsigned>(Uuid->Data2),
                  static_cast<unsigned>(Uuid->Data3), d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    *StringUuid = reinterpret_cast<RPC_CSTR>(text);
    return RPC_S_OK;
}

extern "C" RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
    if (String == nullptr) return RPC_S_INVALID_ARG;
    std::free(*String);
    *String = nullptr;
    return RPC_S_OK;
}
