// IP and socket addresses and their text forms: IPv4 dotted decimal, IPv6 in
// the RFC 5952 form, a socket address as "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

using IpAddr = asio::ip::address;
using Ipv4Addr = asio::ip::address_v4;
using Ipv6Addr = asio::ip::address_v6;

struct SocketAddr {
    IpAddr ip;
    uint16_t port = 0;

    SocketAddr() = default;
    SocketAddr(IpAddr a, uint16_t p) : ip(a), port(p) {}
    template <class Proto>
    SocketAddr(const asio::ip::basic_endpoint<Proto>& ep) : ip(ep.address()), port(ep.port()) {}

    bool is_ipv6() const { return ip.is_v6(); }
    asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
    asio::ip::udp::endpoint udp() const { return {ip, port}; }
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

std::string to_text(const Ipv4Addr& a);
std::string to_text(const Ipv6Addr& a);
std::string to_text(const IpAddr& a);
std::string to_text(const SocketAddr& a);

// Strict parsers: no zone ids, no surrounding white space.
std::optional<IpAddr> parse_ip(std::string_view text);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace qm
