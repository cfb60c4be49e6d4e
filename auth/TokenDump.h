// The handshake tokens as the console shows them: every byte in hexadecimal
// beside its printable character.
#pragma once

#include "platform/WinTypes.h"

namespace Auth {

// Prints "<label>: Length:<n>,\n" and a hexadecimal dump of the bytes (offsets,
// hex, printable characters), or "<NULL>\n" for no bytes. False, printing
// nothing, when the dump cannot be made.
bool DumpBuffer(PCWSTR label, const void* data, ULONG length);

}  // namespace Auth
