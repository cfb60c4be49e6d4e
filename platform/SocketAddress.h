// The client address of a request, as the per-client limits of the pages key
// it. The record's transport address is an opaque sockaddr above platform/.
#pragma once

#include "platform/WinTypes.h"

struct sockaddr;

extern "C" {

// Copies the IP address of an IPv4 or IPv6 socket address (a request's
// Address.pRemoteAddress) into bytes in network order and returns its length:
// 4 for IPv4 and for an IPv4-mapped IPv6 address (::ffff:a.b.c.d, which is
// how a dual-stack listener sees IPv4 clients), 16 for any other IPv6
// address. The port and the IPv6 scope are left out. 0, with nothing
// written, for a null address, another family, or a capacity below the
// length.
ULONG CopySocketAddressIp(const sockaddr* address, BYTE* bytes, ULONG capacity);

}  // extern "C"
