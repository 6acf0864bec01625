// IP packets as the adapter carries them: a parser for IPv4 and IPv6 headers
// (with IPv6 extension headers) and their TCP or UDP part, the few packets
// the engine builds itself, and the Internet checksum they share.
//
// The parser runs on every packet the applications send, so it never
// allocates and never reads outside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace qm::engine::packet {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoIcmpV6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

inline constexpr uint8_t kDefaultTtl = 64;

struct Tcp {
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;           // the flags byte (CWR ECE URG ACK PSH RST SYN FIN)
    uint8_t data_offset = 0;     // header length in 32-bit words (5 to 15)
    size_t payload_offset = 0;   // from the start of the packet
    size_t payload_length = 0;
};

struct Udp {
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    size_t payload_offset = 0;   // from the start of the packet
    size_t payload_length = 0;
};

// Where a fragment belongs in the packet it was cut from.
struct Piece {
    uint32_t id = 0;           // identification (16 bits in IPv4)
    size_t offset = 0;         // of its data within the packet's fragmentable part, in bytes
    bool more = false;         // more fragments follow
    size_t data_offset = 0;    // where its data starts in these bytes
    uint8_t next = 0;          // the protocol (IPv4) or header (IPv6) the fragmentable part starts with
};

struct Parsed {
    uint8_t version = 0;  // 4 or 6
    IpAddr source;
    IpAddr destination;
    // The protocol of the payload: IPv4's protocol field, or for IPv6 the next
    // header that ends the chain of extension headers.
    uint8_t protocol = 0;
    size_t transport_offset = 0;  // where that protocol's header starts
    size_t total_length = 0;      // the length the IP header claims (<= the bytes given)
    bool fragment = false;        // a piece of a fragmented packet: no transport part
    Piece piece;                  // for a fragment
    std::optional<Tcp> tcp;
    std::optional<Udp> udp;
};

// Parses an IPv4 or IPv6 packet. Empty when the bytes are not a consistent
// packet: unknown version, truncated headers, lengths that disagree. Bytes
// beyond the IP header's total length are ignored. A fragment (IPv4 with more
// fragments or a non-zero offset, IPv6 with a fragment header) is parseable
// but has neither `tcp` nor `udp`.
std::optional<Parsed> parse(std::span<const uint8_t> bytes);

// The Internet checksum (RFC 1071). `sum` adds bytes to a running sum, which
// stays below 2^16 between calls so sums can be chained; every piece but the
// last must have an even length. `finish` folds and complements it.
uint32_t sum(std::span<const uint8_t> bytes, uint32_t running = 0);
uint16_t finish(uint32_t running);
// The sum of the pseudo-header of TCP and UDP over IPv4 or IPv6 (both
// addresses must be of the same family).
uint32_t pseudo_header_sum(const IpAddr& source, const IpAddr& destination, uint8_t protocol, uint32_t length);
// The same from the two addresses as they stand in an IP header: source then
// destination, 8 bytes for IPv4, 32 for IPv6.
uint32_t pseudo_header_sum(std::span<const uint8_t> addresses, uint8_t protocol, uint32_t length);
// The checksum of a whole TCP segment or UDP datagram (its checksum field
// taken as it stands: zero it first when computing, keep it when verifying,
// where a correct one yields 0).
uint16_t transport_checksum(const IpAddr& source, const IpAddr& destination, uint8_t protocol,
                            std::span<const uint8_t> segment);

// The reset reply to an IPv6 TCP connection attempt: from the attempt's
// destination to its source, sequence 0, acknowledging the attempt's
// sequence number, its payload and its SYN; RST and ACK; window 0. Kind
// invalid input when the attempt is not an IPv6 packet with a TCP part.
Result<std::vector<uint8_t>> tcp_reset_v6(const Parsed& attempt);

// A UDP datagram in an IPv4 or IPv6 packet with TTL / hop limit 64 and correct
// checksums. Kind invalid input when the families differ or it is too long.
Result<std::vector<uint8_t>> udp_datagram(const SocketAddr& source, const SocketAddr& destination,
                                          std::span<const uint8_t> payload);

// The IP packets that carry one UDP datagram with correct checksums (TTL /
// hop limit 64): one packet when it fits in `mtu` bytes, else fragments of at
// most `mtu` bytes with identification `id`. Nothing is copied or allocated:
// each packet comes out as up to three pieces, its headers (held here) and
// part of the payload, valid until the next call.
class DatagramPackets {
public:
    static constexpr size_t kMaxPieces = 3;

    // Kind invalid input when the families differ, the datagram is too long
    // for one IP packet or the MTU is below the family's minimum.
    static Result<DatagramPackets> make(const SocketAddr& source, const SocketAddr& destination,
                                        std::span<const uint8_t> payload, size_t mtu, uint32_t id);

    // The next packet's pieces; false once every packet was given.
    bool next(std::span<const uint8_t> (&pieces)[kMaxPieces], size_t& count);

private:
    DatagramPackets() = default;
    bool v4_ = true;
    uint8_t ip_header_[48] = {};  // IPv4 header, or IPv6 header and fragment header
    uint8_t udp_header_[8] = {};
    std::span<const uint8_t> payload_;
    size_t room_ = 0;   // bytes of the fragmentable part per packet
    size_t sent_ = 0;   // of the fragmentable part (UDP header and payload)
    bool fragmented_ = false;
};

// An IPv4 or IPv6 packet of the given protocol around a payload that already
// holds its own header and checksum (an ICMP message). TTL / hop limit 64.
// Kind invalid input when the families differ or it is too long.
Result<std::vector<uint8_t>> ip_packet(const IpAddr& source, const IpAddr& destination, uint8_t protocol,
                                       std::span<const uint8_t> payload);

}  // namespace qm::engine::packet
