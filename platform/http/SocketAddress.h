// Socket addresses between their three forms: Asio's endpoints, the
// sockaddr a request reports, and the bare address bytes that routing and
// the listeners compare.
#pragma once

#include <array>
#include <tuple>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace Platform::Http {

// An accepted connection's address, IPv4 or IPv6: every connection holds
// two, and a sockaddr_storage would cost 128 bytes each.
union CSocketAddress {
    sockaddr m_Any;
    sockaddr_in m_V4;
    sockaddr_in6 m_V6;
};

// An IPv4 (4 bytes used) or IPv6 address without its port.
struct CAddress {
    int m_Family = 0;
    std::array<unsigned char, 16> m_Bytes{};
    bool operator<(const CAddress& other) const {
        return std::tie(m_Family, m_Bytes) < std::tie(other.m_Family, other.m_Bytes);
    }
    bool operator==(const CAddress& other) const { return m_Family == other.m_Family && m_Bytes == other.m_Bytes; }
};

// `endpoint` as a sockaddr, with its length; a v4-mapped address from a
// dual-stack socket reads as the IPv4 address.
void StoreAddress(const boost::asio::ip::tcp::endpoint& endpoint, CSocketAddress& out, socklen_t& length);
// The address of an AF_INET or AF_INET6 sockaddr.
CAddress AddressOf(const sockaddr& socketAddress);
boost::asio::ip::address AsioAddress(const CAddress& address);

}  // namespace Platform::Http
