// Universally unique identifiers: made, formatted as text, and that text freed.
#pragma once

#include "platform/WinTypes.h"

struct UUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};

using RPC_STATUS = LONG;
using RPC_CSTR = UCHAR*;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;
// A success: the UUID is unique on this computer only. Never returned here,
// but callers accept it as the platform's UuidCreate may give it.
constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;

extern "C" {

// A new random (version 4, RFC 4122 variant) UUID: 122 bits from the
// cryptographic random generator, so it is unpredictable and may serve as a
// secret token. RPC_S_OK, or RPC_S_UUID_NO_ADDRESS when no random bytes could
// be had (nothing weaker is substituted); *Uuid is untouched on failure.
RPC_STATUS UuidCreate(UUID* Uuid);

// The canonical text form, lower case: 8-4-4-4-12 hexadecimal digits with four
// hyphens, NUL-terminated (36 characters). Data1 to Data3 are written as
// numbers, high digit first; Data4 byte by byte. *StringUuid must be released
// with RpcStringFreeA. RPC_S_INVALID_ARG for null arguments, RPC_S_OUT_OF_MEMORY
// when the text cannot be allocated (then *StringUuid is untouched).
RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);

// Frees a string from UuidToStringA and sets *String to null. A null *String
// is accepted. Always RPC_S_OK (RPC_S_INVALID_ARG for a null String).
RPC_STATUS RpcStringFreeA(RPC_CSTR* String);

}  // extern "C"
