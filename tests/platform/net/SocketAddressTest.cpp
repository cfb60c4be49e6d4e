/*
 * Checks which bytes CopySocketAddressIp takes out of a socket address: four for IPv4 and for IPv4
 * mapped into IPv6, sixteen for other IPv6 addresses, and a length of zero for what it refuses.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <vector>

#include "platform/SocketAddress.h"

namespace {

// Cuts the buffer to the returned length, so one comparison checks both the count and the bytes.
// The 0xEE fill exposes a byte that was counted but not written.
std::vector<BYTE> Copied(const void* address, ULONG capacity = 16) {
    std::vector<BYTE> bytes(capacity, 0xEE);
    const ULONG length = CopySocketAddressIp(static_cast<const sockaddr*>(address), bytes.data(), capacity);
    bytes.resize(length);
    return bytes;
}

}  // namespace

TEST(CopySocketAddressIp, GivesTheAddressBytesWithoutThePort) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr), 1);
    EXPECT_EQ(Copied(&v4), (std::vector<BYTE>{192, 0, 2, 7}));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    v6.sin6_scope_id = 3;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
    std::vector<BYTE> expected(16, 0);
    expected[0] = 0x20, expected[1] = 0x01, expected[2] = 0x0d, expected[3] = 0xb8, expected[15] = 1;
    EXPECT_EQ(Copied(&v6), expected);

    // A dual-stack listener's IPv4 client is the IPv4 address.
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &v6.sin6_addr), 1);
    EXPECT_EQ(Copied(&v6), (std::vector<BYTE>{192, 0, 2, 7}));
}

TEST(CopySocketAddressIp, OtherFamiliesNullAndShortBuffersGiveNothing) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_TRUE(Copied(&local).empty());
    EXPECT_EQ(CopySocketAddressIp(nullptr, nullptr, 16), 0u);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    // Half of the sixteen bytes an IPv6 address needs: the call must refuse rather than copy the
    // part that fits.
    std::vector<BYTE> small(8, 0xEE);
    EXPECT_EQ(CopySocketAddressIp(reinterpret_cast<const sockaddr*>(&v6), small.data(), 8), 0u);
    EXPECT_EQ(small, std::vector<BYTE>(8, 0xEE));  // nothing written
}
