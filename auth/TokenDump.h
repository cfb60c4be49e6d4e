// The handshake tokens as the console shows them: every byte in hexadecimal
// beside its printable character.
#pragma once

#include <cstddef>
#include <string>

#include "platform/WinTypes.h"

namespace Auth {

// One request may make the console write only so much about its token: a
// token that is refused, or larger than kOversizedTokenBytes, is dumped by its
// first kShownTokenBytes and a count of the rest, so that no client can have
// the server write several times what it sent. Honest tokens stay whole: an
// NTLM message is some hundred bytes, a Kerberos ticket from a small realm one
// or two thousand (an Active Directory one with many groups may be cut).
constexpr ULONG kShownTokenBytes = 1024;
constexpr ULONG kOversizedTokenBytes = 4096;
// The Authorization header of an oversized token: its first characters.
constexpr std::size_t kShownHeaderCharacters = 256;

// Prints "<label>: Length:<n>,\n" and a hexadecimal dump of the bytes (offsets,
// hex, printable characters), or "<NULL>\n" for no bytes. False, printing
// nothing, when the dump cannot be made.
bool DumpBuffer(PCWSTR label, const void* data, ULONG length);

// As DumpBuffer, the label line giving the whole length, but the dump holds
// only the first `shown` bytes, followed by "... <rest> more bytes not
// shown\n" when there are more.
bool DumpBufferStart(PCWSTR label, const void* data, ULONG length, ULONG shown);

// The header value as its trace line shows it: whole, or for a header longer
// than `shown` characters, its start and "... (<rest> more characters not
// shown)".
std::string HeaderStart(const std::string& header, std::size_t shown);

}  // namespace Auth
