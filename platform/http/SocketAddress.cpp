/*
 * Converts addresses between Asio endpoints, sockaddr structures and CAddress, whose bytes stay in
 * network order throughout.
 */
#include "platform/http/SocketAddress.h"

#include <cstring>

namespace Platform::Http {

namespace {

constexpr std::size_t kV4Bytes = 4;
constexpr std::size_t kV6Bytes = 16;

}  // namespace

void StoreAddress(const boost::asio::ip::tcp::endpoint& endpoint, CSocketAddress& out, socklen_t& length) {
    // Clears padding and fields not set below, such as the IPv6 flow information.
    std::memset(&out, 0, sizeof out);
    boost::asio::ip::address address = endpoint.address();
    // Without this, an IPv4 client on a dual-stack socket would carry the IPv6 family and never
    // equal the same address in IPv4 form.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) {
        out.m_V4.sin_family = AF_INET;
        out.m_V4.sin_port = htons(endpoint.port());
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&out.m_V4.sin_addr, bytes.data(), kV4Bytes);
        length = sizeof(sockaddr_in);
    } else {
        out.m_V6.sin6_family = AF_INET6;
        out.m_V6.sin6_port = htons(endpoint.port());
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(&out.m_V6.sin6_addr, bytes.data(), kV6Bytes);
        out.m_V6.sin6_scope_id = address.to_v6().scope_id();
        length = sizeof(sockaddr_in6);
    }
}

CAddress AddressOf(const sockaddr& socketAddress) {
    // The bytes start at zero and IPv4 fills just the first four. The other twelve must stay zero,
    // because CAddress compares all sixteen.
    CAddress address;
    address.m_Family = socketAddress.sa_family;
    // Any family but AF_INET is read as IPv6, so the caller must pass one of the two.
    if (socketAddress.sa_family == AF_INET)
        std::memcpy(address.m_Bytes.data(), &reinterpret_cast<const sockaddr_in*>(&socketAddress)->sin_addr, kV4Bytes);
    else
        std::memcpy(address.m_Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&socketAddress)->sin6_addr,
                    kV6Bytes);
    return address;
}

// Takes the bytes alone, so an IPv6 scope id is not carried over.
boost::asio::ip::address AsioAddress(const CAddress& address) {
    if (address.m_Family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), address.m_Bytes.data(), kV4Bytes);
        return boost::asio::ip::address_v4(bytes);
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.m_Bytes.data(), kV6Bytes);
    return boost::asio::ip::address_v6(bytes);
}

}  // namespace Platform::Http
