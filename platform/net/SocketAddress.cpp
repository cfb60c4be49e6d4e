#include "platform/SocketAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

extern "C" ULONG CopySocketAddressIp(const sockaddr* address, BYTE* bytes, ULONG capacity) {
    if (address == nullptr || bytes == nullptr) return 0;
    // The family is read first and the rest only as the family's own record,
    // so a short IPv4 record is never read as an IPv6 one.
    sa_family_t family = 0;
    std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof family);
    if (family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        if (capacity < 4) return 0;
        std::memcpy(bytes, &v4.sin_addr, 4);
        return 4;
    }
    if (family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        const auto* raw = reinterpret_cast<const BYTE*>(&v6.sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            if (capacity < 4) return 0;
            std::memcpy(bytes, raw + 12, 4);
            return 4;
        }
        if (capacity < 16) return 0;
        std::memcpy(bytes, raw, 16);
        return 16;
    }
    return 0;
}
