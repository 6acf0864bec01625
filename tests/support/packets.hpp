// Packets for tests that play the applications' side of the adapter: byte
// helpers, TCP segments and UDP datagrams inside IPv4 or IPv6 packets with
// correct checksums, and IP fragments of a packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/addr.hpp"

namespace qmtest::packets {

using Bytes = std::vector<uint8_t>;

// An application behind the adapter (it has the adapter's own addresses) and
// a site it reaches.
inline const qm::SocketAddr kApp4 = *qm::parse_socket_addr("10.77.0.1:40000");
inline const qm::SocketAddr kSite4 = *qm::parse_socket_addr("203.0.113.10:123");
inline const qm::SocketAddr kApp6 = *qm::parse_socket_addr("[fd77:6d70::1]:40000");
inline const qm::SocketAddr kSite6 = *qm::parse_socket_addr("[2001:db8:f00::10]:123");

inline qm::SocketAddr with_port(qm::SocketAddr a, uint16_t port) {
    a.port = port;
    return a;
}

void put16(uint8_t* p, uint16_t v);
void put32(uint8_t* p, uint32_t v);
uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);

struct Tcp {
    qm::SocketAddr from;
    qm::SocketAddr to;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 65535;
    Bytes payload;
    Bytes options{};  // a whole number of 32-bit words
};

// A TCP segment in an IP packet of the addresses' family.
Bytes tcp(const Tcp& segment);

// A UDP datagram in an IP packet of the addresses' family.
Bytes udp(const qm::SocketAddr& from, const qm::SocketAddr& to, std::span<const uint8_t> payload);

// The packet cut into fragments whose IP packets are at most `mtu` bytes, as
// a sending host cuts it (IPv4 offsets and flags; an IPv6 fragment header
// after the fixed header), all with the given identification.
std::vector<Bytes> fragments(const Bytes& packet, size_t mtu, uint32_t id);

}  // namespace qmtest::packets
