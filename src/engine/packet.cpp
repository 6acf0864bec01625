/*
 * Parses IPv4 and IPv6 packets and builds the few packets the engine sends. parse picks a parser
 * by the version nibble; each parser checks the lengths, walks IPv6 extension headers, records
 * where a fragment belongs, and reads TCP or UDP only from whole packets. The builders all go
 * through ip_frame, which writes the IP header in front of a zeroed payload, then fill the payload
 * and chain sum and finish for checksums. DatagramPackets works in two steps: make computes the
 * UDP checksum over the whole datagram once and prepares the headers, then each next call rewrites
 * the fragment fields in those same header bytes, so the pieces of one call are spent before the
 * next call.
 */
#include "engine/packet.hpp"

#include <algorithm>

#include <cstring>

namespace qm::engine::packet {

namespace {

constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr size_t kUdpHeader = 8;
// The 16-bit length fields cap IPv4's total length and IPv6's payload length at 65535.
constexpr size_t kMaxIpLength = 0xffff;

// IPv6 extension headers that the parser walks over.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kDestinationOptions = 60;

// Big-endian (network order) reads and writes; callers have already checked that the bytes lie
// within bounds.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies the 4 address bytes; the caller must have checked that they are inside the packet.
Ipv4Addr v4_at(const uint8_t* p) {
    Ipv4Addr::bytes_type b;
    std::memcpy(b.data(), p, b.size());
    return Ipv4Addr(b);
}
Ipv6Addr v6_at(const uint8_t* p) {
    Ipv6Addr::bytes_type b;
    std::memcpy(b.data(), p, b.size());
    return Ipv6Addr(b);
}

// Reads the TCP or UDP part of `packet` (already cut to the IP total length)
// starting at `offset`. False when the part is inconsistent.
bool parse_transport(std::span<const uint8_t> packet, Parsed& out) {
    size_t offset = out.transport_offset;
    // Checked first so that seg_len below cannot wrap around.
    if (offset > packet.size()) return false;
    const uint8_t* seg = packet.data() + offset;
    size_t seg_len = packet.size() - offset;
    if (out.protocol == kProtoTcp) {
        if (seg_len < kTcpHeader) return false;
        // The data offset is the high nibble of byte 12, in 32-bit words: 0x50 gives 5 words, 20
        // bytes; 0xF0 gives 60.
        uint8_t words = seg[12] >> 4;
        size_t header = size_t{words} * 4;
        // An offset below 5 words, or a header running past the segment, makes the segment
        // malformed.
        if (header < kTcpHeader || header > seg_len) return false;
        Tcp& t = out.tcp.emplace();
        t.source_port = be16(seg);
        t.destination_port = be16(seg + 2);
        t.seq = be32(seg + 4);
        t.ack = be32(seg + 8);
        t.data_offset = words;
        t.flags = seg[13];
        t.payload_offset = offset + header;
        // The payload runs to the IP total length, because the caller cut the packet there.
        t.payload_length = seg_len - header;
    } else if (out.protocol == kProtoUdp) {
        if (seg_len < kUdpHeader) return false;
        // The UDP length covers header and payload; a value of 8 means an empty payload, and any
        // bytes after it up to the IP length are ignored.
        size_t length = be16(seg + 4);
        if (length < kUdpHeader || length > seg_len) return false;
        Udp& u = out.udp.emplace();
        u.source_port = be16(seg);
        u.destination_port = be16(seg + 2);
        u.payload_offset = offset + kUdpHeader;
        u.payload_length = length - kUdpHeader;
    }
    // Any other protocol succeeds with neither tcp nor udp set.
    return true;
}

std::optional<Parsed> parse_v4(std::span<const uint8_t> b) {
    if (b.size() < kIpv4Header) return std::nullopt;
    // The header length is the low nibble in 32-bit words: 0x45 gives 5, so 20 bytes.
    size_t header = size_t{b[0] & 0x0fu} * 4;
    size_t total = be16(b.data() + 2);
    // The total must cover the header and lie within the given bytes; trailing bytes past it are
    // ignored.
    if (header < kIpv4Header || total < header || total > b.size()) return std::nullopt;

    Parsed p;
    p.version = 4;
    p.total_length = total;
    p.protocol = b[9];
    p.transport_offset = header;
    p.source = v4_at(b.data() + 12);
    p.destination = v4_at(b.data() + 16);
    uint16_t fragment = be16(b.data() + 6);
    // Bit 0x2000 is more-fragments and the low 13 bits are the offset in 8-byte units; a packet
    // with neither is whole, and the don't-fragment bit 0x4000 plays no part.
    p.fragment = (fragment & 0x2000) != 0 || (fragment & 0x1fff) != 0;
    // The offset in bytes: a field of 0x00b9 gives 185 * 8 = 1480. The data starts right after the
    // IP header.
    if (p.fragment) p.piece = {be16(b.data() + 4), size_t{fragment & 0x1fffu} * 8, (fragment & 0x2000) != 0, header, p.protocol};
    // Only whole packets get a transport part, read from the first total bytes.
    if (!p.fragment && !parse_transport(b.first(total), p)) return std::nullopt;
    return p;
}

std::optional<Parsed> parse_v6(std::span<const uint8_t> b) {
    if (b.size() < kIpv6Header) return std::nullopt;
    // The payload length leaves out the 40-byte fixed header: 20 gives a total of 60.
    size_t total = kIpv6Header + be16(b.data() + 4);
    if (total > b.size()) return std::nullopt;

    Parsed p;
    p.version = 6;
    p.total_length = total;
    p.source = v6_at(b.data() + 8);
    p.destination = v6_at(b.data() + 24);

    // Each pass consumes one extension header, starting from the fixed header's next-header field.
    uint8_t next = b[6];
    size_t offset = kIpv6Header;
    for (;;) {
        size_t length;
        if (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
            // offset never exceeds total, because each header's length is checked before offset
            // moves past it, so this subtraction cannot wrap.
            if (total - offset < 2) return std::nullopt;
            // This length counts 8-byte units beyond the first 8: a byte of 0 gives 8 bytes, 1
            // gives 16.
            length = (size_t{b[offset + 1]} + 1) * 8;
        } else if (next == kAuthentication) {
            if (total - offset < 2) return std::nullopt;
            // The authentication header counts 4-byte units minus 2: a byte of 4 gives (4 + 2) * 4
            // = 24 bytes.
            length = (size_t{b[offset + 1]} + 2) * 4;
        } else if (next == kFragment) {
            length = 8;
        } else {
            // Any other value ends the chain and is taken as the payload's protocol.
            break;
        }
        if (total - offset < length) return std::nullopt;
        uint8_t following = b[offset];
        bool later_fragment = false;
        // Only the first fragment header is recorded; any later one is stepped over like the
        // others.
        if (next == kFragment && !p.fragment) {
            // The offset sits in bits 15 to 3 in 8-byte units, so masking with 0xfff8 yields it in
            // bytes: 0x05a9 gives offset 1448 with the more-fragments bit set.
            const uint16_t field = be16(b.data() + offset + 2);
            p.fragment = true;
            // The fragment's data starts after this 8-byte header, and its own next-header field
            // names what the fragmentable part begins with.
            p.piece = {be32(b.data() + offset + 4), size_t{field & 0xfff8u}, (field & 1) != 0, offset + 8, following};
            later_fragment = p.piece.offset != 0;
        }
        next = following;
        offset += length;
        // What follows the fragment header of a later fragment is data, not headers.
        if (later_fragment) break;
    }
    // For a later fragment this is the fragment header's next header, because the walk stopped
    // there.
    p.protocol = next;
    p.transport_offset = offset;
    if (!p.fragment && !parse_transport(b.first(total), p)) return std::nullopt;
    return p;
}

Error invalid(const char* text) { return Error(ErrorKind::InvalidInput, text); }

void put_ipv4_header(uint8_t* p, const Ipv4Addr& source, const Ipv4Addr& destination, uint8_t protocol,
                     size_t total) {
    // 0x45 is version 4 with a 5-word header and no options.
    p[0] = 0x45;
    p[1] = 0;
    put16(p + 2, static_cast<uint16_t>(total));
    put16(p + 4, 0);  // identification: the packet is never fragmented here
    put16(p + 6, 0);
    p[8] = kDefaultTtl;
    p[9] = protocol;
    // The checksum field must be zero while the header is summed, or the sum would include it.
    put16(p + 10, 0);
    auto s = source.to_bytes();
    auto d = destination.to_bytes();
    std::memcpy(p + 12, s.data(), 4);
    std::memcpy(p + 16, d.data(), 4);
    put16(p + 10, finish(sum({p, kIpv4Header})));
}

void put_ipv6_header(uint8_t* p, const Ipv6Addr& source, const Ipv6Addr& destination, uint8_t next,
                     size_t payload) {
    // Version 6, with traffic class and flow label zero.
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    put16(p + 4, static_cast<uint16_t>(payload));
    p[6] = next;
    p[7] = kDefaultTtl;
    auto s = source.to_bytes();
    auto d = destination.to_bytes();
    std::memcpy(p + 8, s.data(), 16);
    std::memcpy(p + 24, d.data(), 16);
}

// An IP packet with room for `payload` bytes after the header; the header is
// filled in, the payload left zeroed. Returns the packet and the header size.
Result<std::pair<std::vector<uint8_t>, size_t>> ip_frame(const IpAddr& source, const IpAddr& destination,
                                                         uint8_t protocol, size_t payload) {
    if (source.is_v4() != destination.is_v4()) return invalid("the addresses are of different families");
    size_t header = source.is_v4() ? kIpv4Header : kIpv6Header;
    // IPv4's total length includes the 20-byte header and IPv6's payload length does not, so the
    // largest payload is 65515 for IPv4 and 65535 for IPv6.
    if (payload > kMaxIpLength - (source.is_v4() ? header : 0)) return invalid("the packet is too long");
    // The vector zero-fills, so the payload starts zeroed.
    std::vector<uint8_t> out(header + payload);
    if (source.is_v4()) {
        put_ipv4_header(out.data(), source.to_v4(), destination.to_v4(), protocol, out.size());
    } else {
        put_ipv6_header(out.data(), source.to_v6(), destination.to_v6(), protocol, payload);
    }
    return std::pair<std::vector<uint8_t>, size_t>(std::move(out), header);
}

}  // namespace

std::optional<Parsed> parse(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    // The version is the high nibble of the first byte.
    switch (bytes[0] >> 4) {
        case 4: return parse_v4(bytes);
        case 6: return parse_v6(bytes);
        default: return std::nullopt;
    }
}

// Adds 16-bit big-endian words into a 64-bit accumulator, then folds the carries back into 16
// bits: 0xffff + 0x0001 = 0x10000 folds to 0x0001.
uint32_t sum(std::span<const uint8_t> bytes, uint32_t running) {
    uint64_t acc = running;
    size_t n = bytes.size();
    const uint8_t* p = bytes.data();
    size_t i = 0;
    for (; i + 1 < n; i += 2) acc += (uint32_t{p[i]} << 8) | p[i + 1];
    // An odd last byte counts as the high half of a word padded with zero, which is why only the
    // last chained piece may be odd.
    if (i < n) acc += uint32_t{p[i]} << 8;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint32_t>(acc);
}

uint16_t finish(uint32_t running) {
    while (running >> 16) running = (running & 0xffff) + (running >> 16);
    // Complements the folded sum: 0x1234 gives 0xedcb.
    return static_cast<uint16_t>(~running);
}

uint32_t pseudo_header_sum(std::span<const uint8_t> addresses, uint8_t protocol, uint32_t length) {
    uint32_t s = sum(addresses);
    // The tail is the IPv6 pseudo-header layout: a 32-bit length, three zero bytes, then the
    // protocol.
    uint8_t tail[8] = {};
    put32(tail, length);
    tail[7] = protocol;
    // IPv4 carries a 16-bit length; the sum of the 32-bit form is the same
    // whenever the length fits, which it always does for IPv4.
    return sum(tail, s);
}

uint32_t pseudo_header_sum(const IpAddr& source, const IpAddr& destination, uint8_t protocol, uint32_t length) {
    uint8_t both[32];
    size_t n;
    // The family is taken from the source alone, so both addresses must be of the same family.
    if (source.is_v4()) {
        auto a = source.to_v4().to_bytes(), b = destination.to_v4().to_bytes();
        std::copy(a.begin(), a.end(), both);
        std::copy(b.begin(), b.end(), both + 4);
        n = 8;
    } else {
        auto a = source.to_v6().to_bytes(), b = destination.to_v6().to_bytes();
        std::copy(a.begin(), a.end(), both);
        std::copy(b.begin(), b.end(), both + 16);
        n = 32;
    }
    return pseudo_header_sum({both, n}, protocol, length);
}

uint16_t transport_checksum(const IpAddr& source, const IpAddr& destination, uint8_t protocol,
                            std::span<const uint8_t> segment) {
    uint32_t s = pseudo_header_sum(source, destination, protocol, static_cast<uint32_t>(segment.size()));
    return finish(sum(segment, s));
}

Result<std::vector<uint8_t>> tcp_reset_v6(const Parsed& attempt) {
    if (attempt.version != 6 || !attempt.tcp || !attempt.source.is_v6() || !attempt.destination.is_v6()) {
        return invalid("not an IPv6 TCP segment");
    }
    const Tcp& in = *attempt.tcp;
    // The reply swaps the attempt's addresses, so it goes back to the sender.
    auto frame = ip_frame(attempt.destination, attempt.source, kProtoTcp, kTcpHeader);
    if (!frame) return std::move(frame).error();
    auto [out, header] = std::move(frame).value();
    uint8_t* t = out.data() + header;
    // Ports are swapped too.
    put16(t, in.destination_port);
    put16(t + 2, in.source_port);
    put32(t + 4, 0);
    // Acknowledges the payload and the SYN, modulo 2^32.
    put32(t + 8, in.seq + static_cast<uint32_t>(in.payload_length) + 1u);
    // Five words of header with no options, matching the 20 bytes reserved.
    t[12] = 5 << 4;
    t[13] = kTcpRst | kTcpAck;
    put16(t + 14, 0);  // window
    put16(t + 16, 0);  // checksum, below
    put16(t + 18, 0);  // urgent pointer
    // Summed over the 20 bytes while the checksum field is still zero, with the swapped addresses
    // in the pseudo-header.
    put16(t + 16, transport_checksum(attempt.destination, attempt.source, kProtoTcp, {t, kTcpHeader}));
    return std::move(out);
}

Result<std::vector<uint8_t>> udp_datagram(const SocketAddr& source, const SocketAddr& destination,
                                          std::span<const uint8_t> payload) {
    size_t length = kUdpHeader + payload.size();
    // The UDP length field is 16 bits; ip_frame adds IPv4's tighter limit.
    if (length > kMaxIpLength) return invalid("the packet is too long");
    auto frame = ip_frame(source.ip, destination.ip, kProtoUdp, length);
    if (!frame) return std::move(frame).error();
    auto [out, header] = std::move(frame).value();
    uint8_t* u = out.data() + header;
    put16(u, source.port);
    put16(u + 2, destination.port);
    put16(u + 4, static_cast<uint16_t>(length));
    // Kept zero until the checksum is computed over the datagram.
    put16(u + 6, 0);
    if (!payload.empty()) std::memcpy(u + kUdpHeader, payload.data(), payload.size());
    uint16_t check = transport_checksum(source.ip, destination.ip, kProtoUdp, {u, length});
    // A computed zero goes out as all ones: zero means "no checksum".
    put16(u + 6, check == 0 ? 0xffff : check);
    return std::move(out);
}

Result<DatagramPackets> DatagramPackets::make(const SocketAddr& source, const SocketAddr& destination,
                                             std::span<const uint8_t> payload, size_t mtu, uint32_t id) {
    if (source.ip.is_v4() != destination.ip.is_v4()) return invalid("the addresses are of different families");
    const bool v4 = source.ip.is_v4();
    const size_t length = kUdpHeader + payload.size();
    // The same limits as ip_frame: the UDP length may reach 65515 over IPv4 and 65535 over IPv6.
    if (length > kMaxIpLength - (v4 ? kIpv4Header : 0)) return invalid("the packet is too long");
    // These are the smallest link MTUs each family requires: 68 bytes for IPv4 and 1280 for IPv6.
    if (mtu < (v4 ? 68u : 1280u)) return invalid("the MTU is too small");

    DatagramPackets d;
    d.v4_ = v4;
    // Only a view is kept: the caller's payload must outlive every next call.
    d.payload_ = payload;
    uint8_t* u = d.udp_header_;
    put16(u, source.port);
    put16(u + 2, destination.port);
    put16(u + 4, static_cast<uint16_t>(length));
    uint32_t s = pseudo_header_sum(source.ip, destination.ip, kProtoUdp, static_cast<uint32_t>(length));
    // The checksum covers the whole datagram once, up front, because fragments each carry only
    // part of it. The 8-byte header keeps the chain even, so the payload may be odd.
    s = sum(payload, sum({u, kUdpHeader}, s));
    const uint16_t check = finish(s);
    // A computed zero goes out as all ones: zero means "no checksum".
    put16(u + 6, check == 0 ? 0xffff : check);

    const size_t header = v4 ? kIpv4Header : kIpv6Header;
    // With IPv4 and an MTU of 1500, a 1472-byte payload fits exactly (20 + 8 + 1472); 1473 bytes
    // must be fragmented.
    d.fragmented_ = header + length > mtu;
    // Every fragment but the last carries a multiple of 8 bytes.
    d.room_ = d.fragmented_ ? ((mtu - header - (v4 ? 0 : 8)) & ~size_t{7}) : length;
    if (v4) {
        put_ipv4_header(d.ip_header_, source.ip.to_v4(), destination.ip.to_v4(), kProtoUdp, header + length);
        // Only the low 16 bits of id fit in IPv4's identification field. The header was already
        // checksummed, so it is zeroed and summed again.
        put16(d.ip_header_ + 4, static_cast<uint16_t>(id));
        put16(d.ip_header_ + 10, 0);
        put16(d.ip_header_ + 10, finish(sum({d.ip_header_, kIpv4Header})));
    } else {
        // The payload length starts as the whole UDP length; next rewrites it for fragments.
        put_ipv6_header(d.ip_header_, source.ip.to_v6(), destination.ip.to_v6(), kProtoUdp, length);
        if (d.fragmented_) {
            // The fragment header follows the fixed header inside ip_header_, which is why it
            // holds 48 bytes.
            uint8_t* f = d.ip_header_ + kIpv6Header;
            // The fragment header names UDP as next, and the fixed header then names the fragment
            // header; next fills the offset per packet.
            f[0] = kProtoUdp;
            f[1] = 0;
            put32(f + 4, id);
            d.ip_header_[6] = kFragment;
        }
    }
    return d;
}

bool DatagramPackets::next(std::span<const uint8_t> (&pieces)[kMaxPieces], size_t& count) {
    const size_t length = kUdpHeader + payload_.size();
    // An empty payload still gives one packet, because length is at least 8.
    if (sent_ >= length) return false;
    // Each packet takes room_ bytes, and the last takes what remains.
    const size_t n = std::min(room_, length - sent_);
    const bool more = sent_ + n < length;
    // The per-packet header is 20 bytes for IPv4, 40 for IPv6, or 48 for fragmented IPv6.
    const size_t header = v4_ ? kIpv4Header : kIpv6Header + (fragmented_ ? 8 : 0);
    if (fragmented_) {
        if (v4_) {
            put16(ip_header_ + 2, static_cast<uint16_t>(header + n));
            // sent_ is always a multiple of 8, because earlier packets each took room_ bytes. The
            // second IPv4 fragment at MTU 1500 starts at 1480, so the field is 185, plus 0x2000 if
            // more follow.
            put16(ip_header_ + 6, static_cast<uint16_t>((sent_ / 8) | (more ? 0x2000 : 0)));
            // The total length and flags changed, so the header checksum is computed again.
            put16(ip_header_ + 10, 0);
            put16(ip_header_ + 10, finish(sum({ip_header_, kIpv4Header})));
        } else {
            put16(ip_header_ + 4, static_cast<uint16_t>(8 + n));
            // The byte offset is a multiple of 8 and so already lies in bits 15 to 3, with the
            // more flag in bit 0.
            put16(ip_header_ + kIpv6Header + 2, static_cast<uint16_t>(sent_ | (more ? 1 : 0)));
        }
    }
    count = 0;
    // The pieces point into ip_header_, which the next call rewrites.
    pieces[count++] = {ip_header_, header};
    // The first packet opens with the whole UDP header (room_ is at least 8).
    size_t from = sent_;
    if (from == 0) {
        pieces[count++] = {udp_header_, kUdpHeader};
        from = kUdpHeader;
    }
    const size_t end = sent_ + n;
    // Payload positions sit 8 below datagram positions: with room 1480, the first packet carries
    // payload bytes 0 to 1471 and the second starts at 1472. With an empty payload end equals
    // from, so no payload piece is added.
    if (end > from) pieces[count++] = payload_.subspan(from - kUdpHeader, end - from);
    sent_ = end;
    return true;
}

Result<std::vector<uint8_t>> ip_packet(const IpAddr& source, const IpAddr& destination, uint8_t protocol,
                                       std::span<const uint8_t> payload) {
    auto frame = ip_frame(source, destination, protocol, payload.size());
    if (!frame) return std::move(frame).error();
    auto [out, header] = std::move(frame).value();
    // The payload is copied as given; its own checksum is left untouched.
    if (!payload.empty()) std::memcpy(out.data() + header, payload.data(), payload.size());
    return std::move(out);
}

}  // namespace qm::engine::packet
