/*
 * Tests the engine's packet parser, its Internet checksum routines and its builders of IPv6 TCP
 * resets, UDP datagrams, fragmented datagram packets and raw IP packets. Inputs come either from
 * small helpers that assemble IPv4, IPv6, TCP, UDP and IPv6 extension headers by hand, or from hex
 * dumps of packets a kernel produced, which act as a reference independent of this code. A single
 * table of valid cases drives three parser tests: the plain parse, the same bytes with trailing
 * padding, and every truncation. Each builder is checked byte for byte against kernel packets
 * where one exists, and by parsing its output again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/packet.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using Bytes = std::vector<uint8_t>;

// Turns hex digit pairs into bytes, two characters at a time; a trailing odd digit is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Takes a by value, so the result is a new vector holding a followed by b.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes v big-endian, in network order; the caller ensures that bytes at and at + 1 exist.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
// Big-endian readers matching put16; get32 joins two 16-bit halves, high half first.
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t get32(const Bytes& b, size_t at) { return (uint32_t{get16(b, at)} << 16) | get16(b, at + 2); }

// Hand-made packets for the parser; checksums are left zero (the parser does
// not look at them).
Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags, size_t option_bytes, size_t data) {
    // Every byte starts as 0xab, so options and data are filler that the parser must skip rather
    // than read.
    Bytes t(20 + option_bytes + data, 0xab);
    put16(t, 0, sport);
    put16(t, 2, dport);
    // The 32-bit sequence number is stored as two big-endian halves.
    put16(t, 4, static_cast<uint16_t>(seq >> 16));
    put16(t, 6, static_cast<uint16_t>(seq));
    // A fixed acknowledgement number of 0x01020304, which ValidPackets reads back.
    put16(t, 8, 0x0102);
    put16(t, 10, 0x0304);
    // Data offset in 32-bit words in the high nibble: with 12 option bytes, (20 + 12) / 4 = 8, so
    // byte 12 is 0x80; option_bytes must be a multiple of 4.
    t[12] = static_cast<uint8_t>(((20 + option_bytes) / 4) << 4);
    t[13] = flags;
    // A fixed window of 1000, with checksum and urgent pointer left zero.
    put16(t, 14, 1000);
    put16(t, 16, 0);
    put16(t, 18, 0);
    return t;
}

Bytes udp(uint16_t sport, uint16_t dport, size_t data) {
    Bytes u(8 + data, 0xcd);
    put16(u, 0, sport);
    put16(u, 2, dport);
    // The UDP length counts its 8-byte header: 3 data bytes give 11.
    put16(u, 4, static_cast<uint16_t>(8 + data));
    put16(u, 6, 0);
    return u;
}

Bytes ipv4(uint8_t proto, const Bytes& payload, uint16_t fragment = 0, size_t option_bytes = 0) {
    Bytes h(20 + option_bytes, 0x01);  // options: NOPs
    // Version 4 in the high nibble and the header length in words in the low one: 8 option bytes
    // give (20 + 8) / 4 = 7, so byte 0 is 0x47.
    h[0] = static_cast<uint8_t>(0x40 | ((20 + option_bytes) / 4));
    h[1] = 0;
    // The total length covers the header, options included, and the payload.
    put16(h, 2, static_cast<uint16_t>(h.size() + payload.size()));
    put16(h, 4, 0x1234);
    // The flags and fragment-offset word as given: 0x4000 is don't-fragment, 0x2000
    // more-fragments, and the low 13 bits are the offset in 8-byte units.
    put16(h, 6, fragment);
    // TTL 64; the header checksum stays zero, since the parser does not check it.
    h[8] = 64;
    h[9] = proto;
    put16(h, 10, 0);
    // Fixed source and destination addresses, which ValidPackets reads back as text.
    Bytes addrs = {192, 0, 2, 1, 198, 51, 100, 7};
    std::copy(addrs.begin(), addrs.end(), h.begin() + 12);
    return cat(h, payload);
}

Bytes ipv6(uint8_t next, const Bytes& payload) {
    // A fixed 40-byte header, whose payload length and next-header fields are overwritten below.
    Bytes h = hex("60000000000000402001" "0db8000000000000000000000001" "2001" "0db8000000000000000000000002");
    // The IPv6 payload length excludes the 40-byte fixed header.
    put16(h, 4, static_cast<uint16_t>(payload.size()));
    h[6] = next;
    return cat(h, payload);
}

// An IPv6 extension header of `length` bytes (a multiple of 8) in the
// hop-by-hop / routing / destination-options layout.
Bytes ext(uint8_t next, size_t length) {
    // Byte 1 counts 8-byte units beyond the first: 24 bytes give 2.
    Bytes e(length, 0);
    e[0] = next;
    e[1] = static_cast<uint8_t>(length / 8 - 1);
    return e;
}
// The authentication header counts 4-byte units less 2: 12 bytes give 1.
Bytes auth(uint8_t next, size_t length) {  // length a multiple of 4, at least 12
    Bytes e(length, 0);
    e[0] = next;
    e[1] = static_cast<uint8_t>(length / 4 - 2);
    return e;
}
// The offset in 8-byte units sits above three flag bits, with more-fragments in the lowest: offset
// 3 without more gives 0x0018.
Bytes frag(uint8_t next, uint16_t offset_units, bool more) {
    Bytes e(8, 0);
    e[0] = next;
    put16(e, 2, static_cast<uint16_t>((offset_units << 3) | (more ? 1 : 0)));
    // A fixed identification; no test here reads it back.
    put16(e, 4, 0xbeef);
    return e;
}

// Which transport part, if any, parse must return for a case.
enum class Part { None, Tcp, Udp };

// One expected parse. transport_offset is where the header after IP and its extensions starts; the
// payload fields are checked only when part is Tcp or Udp.
struct Case {
    const char* what;
    Bytes bytes;
    uint8_t version;
    uint8_t protocol;
    size_t transport_offset;
    bool fragment;
    Part part;
    size_t payload_offset = 0;
    size_t payload_length = 0;
};

// Worked offsets: for IPv4 TCP with options, 20 IP + 20 TCP + 12 option bytes put the payload at
// 52. In the extension chain, 40 + 8 + 24 + 16 + 12 = 100 puts TCP at 100 and its payload at 120.
// Fragments report the final protocol and offset but no TCP or UDP part, even a first fragment
// that holds a whole header. ESP stops the walk at 40 with protocol 50.
std::vector<Case> valid_cases() {
    return {
        {"IPv4 TCP with options", ipv4(6, tcp(40000, 443, 7, 0x18, 12, 5)), 4, 6, 20, false, Part::Tcp, 52, 5},
        {"IPv4 header options", ipv4(17, udp(5353, 53, 3), 0, 8), 4, 17, 28, false, Part::Udp, 36, 3},
        {"IPv4 UDP empty", ipv4(17, udp(1, 2, 0)), 4, 17, 20, false, Part::Udp, 28, 0},
        {"IPv4 don't-fragment is whole", ipv4(6, tcp(1, 2, 3, 2, 0, 0), 0x4000), 4, 6, 20, false, Part::Tcp, 40, 0},
        {"IPv4 first fragment", ipv4(6, tcp(1, 2, 3, 2, 0, 8), 0x2000), 4, 6, 20, true, Part::None},
        {"IPv4 later fragment", ipv4(17, Bytes(16, 0), 185), 4, 17, 20, true, Part::None},
        {"IPv4 last fragment", ipv4(17, Bytes(16, 0), 0x0003), 4, 17, 20, true, Part::None},
        {"IPv4 ICMP", ipv4(1, Bytes(8, 0)), 4, 1, 20, false, Part::None},
        {"IPv6 TCP", ipv6(6, tcp(50000, 80, 9, 0x02, 20, 0)), 6, 6, 40, false, Part::Tcp, 80, 0},
        {"IPv6 UDP", ipv6(17, udp(5000, 53, 12)), 6, 17, 40, false, Part::Udp, 48, 12},
        {"IPv6 extension chain", ipv6(0, cat(cat(cat(ext(43, 8), ext(60, 24)), cat(ext(51, 16), auth(6, 12))),
                                             tcp(1, 2, 3, 0x02, 0, 4))),
         6, 6, 100, false, Part::Tcp, 120, 4},
        {"IPv6 destination options then UDP", ipv6(60, cat(ext(17, 16), udp(7, 8, 1))), 6, 17, 56, false, Part::Udp,
         64, 1},
        {"IPv6 first fragment", ipv6(44, cat(frag(6, 0, true), tcp(1, 2, 3, 0x02, 0, 16))), 6, 6, 48, true,
         Part::None},
        {"IPv6 first fragment, options after", ipv6(44, cat(frag(60, 0, true), cat(ext(17, 8), udp(1, 2, 8)))), 6,
         17, 56, true, Part::None},
        {"IPv6 later fragment", ipv6(0, cat(ext(44, 8), cat(frag(6, 3, false), Bytes(8, 0x60)))), 6, 6, 56, true,
         Part::None},
        {"IPv6 atomic fragment", ipv6(44, cat(frag(17, 0, false), udp(1, 2, 0))), 6, 17, 48, true, Part::None},
        {"IPv6 ICMPv6", ipv6(58, Bytes(8, 0)), 6, 58, 40, false, Part::None},
        {"IPv6 no next header", ipv6(59, {}), 6, 59, 40, false, Part::None},
        {"IPv6 ESP is not walked", ipv6(50, Bytes(24, 0)), 6, 50, 40, false, Part::None},
    };
}

// Compares one parse with its case. The TCP data offset times 4 must equal the gap between the
// transport and payload offsets, so the header length and payload offset agree.
void expect_case(const Case& c, const std::optional<packet::Parsed>& p) {
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->version, c.version) << c.what;
    EXPECT_EQ(p->protocol, c.protocol) << c.what;
    EXPECT_EQ(p->transport_offset, c.transport_offset) << c.what;
    EXPECT_EQ(p->fragment, c.fragment) << c.what;
    // total_length must be the packet's own length, which lets the padded test show that trailing
    // bytes are not counted.
    EXPECT_EQ(p->total_length, c.bytes.size()) << c.what;
    EXPECT_EQ(p->tcp.has_value(), c.part == Part::Tcp) << c.what;
    EXPECT_EQ(p->udp.has_value(), c.part == Part::Udp) << c.what;
    if (p->tcp) {
        EXPECT_EQ(p->tcp->payload_offset, c.payload_offset) << c.what;
        EXPECT_EQ(p->tcp->payload_length, c.payload_length) << c.what;
        EXPECT_EQ(p->tcp->data_offset * 4u, c.payload_offset - c.transport_offset) << c.what;
    }
    if (p->udp) {
        EXPECT_EQ(p->udp->payload_offset, c.payload_offset) << c.what;
        EXPECT_EQ(p->udp->payload_length, c.payload_length) << c.what;
    }
}

TEST(PacketParse, ValidPackets) {
    for (const auto& c : valid_cases()) expect_case(c, packet::parse(c.bytes));

    // Every field of a TCP and a UDP part, and the addresses of both families.
    auto t = packet::parse(ipv4(6, tcp(40000, 443, 0x89abcdef, 0x12, 4, 0)));
    ASSERT_TRUE(t && t->tcp);
    EXPECT_EQ(to_text(t->source), "192.0.2.1");
    EXPECT_EQ(to_text(t->destination), "198.51.100.7");
    EXPECT_EQ(t->tcp->source_port, 40000);
    EXPECT_EQ(t->tcp->destination_port, 443);
    EXPECT_EQ(t->tcp->seq, 0x89abcdefu);
    EXPECT_EQ(t->tcp->ack, 0x01020304u);
    EXPECT_EQ(t->tcp->flags, 0x12);
    EXPECT_EQ(t->tcp->data_offset, 6);
    auto u = packet::parse(ipv6(17, udp(5000, 53, 2)));
    ASSERT_TRUE(u && u->udp);
    EXPECT_EQ(to_text(u->source), "2001:db8::1");
    EXPECT_EQ(to_text(u->destination), "2001:db8::2");
    EXPECT_EQ(u->udp->source_port, 5000);
    EXPECT_EQ(u->udp->destination_port, 53);
}

// Seven trailing bytes after each packet must change no parsed field, total_length included.
TEST(PacketParse, BytesPastTheTotalLengthAreIgnored) {
    for (auto c : valid_cases()) {
        Bytes padded = cat(c.bytes, Bytes(7, 0xee));
        expect_case(c, packet::parse(padded));
    }
}

TEST(PacketParse, InconsistentPackets) {
    // Returns a copy with one byte replaced, so each bad case is a valid packet with one field
    // broken.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    // v4tcp is 20 IP + 20 TCP + 4 data bytes, so byte 3 is the low byte of the total length and
    // byte 32 the TCP data-offset byte; in v4udp, byte 25 is the low byte of the UDP length.
    Bytes v4tcp = ipv4(6, tcp(1, 2, 3, 2, 0, 4));
    Bytes v4udp = ipv4(17, udp(1, 2, 4));
    // In v6udp, byte 5 is the low byte of the payload length and byte 45 the low byte of the UDP
    // length.
    Bytes v6udp = ipv6(17, udp(1, 2, 4));
    Bytes v6cut = ipv6(59, {});
    // Drops the last byte of a header-only IPv6 packet, leaving 39 bytes, one short of the fixed
    // header.
    v6cut.pop_back();
    struct Bad {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"version 5", with(v4tcp, 0, 0x55)},
        {"version 0", Bytes(60, 0)},
        {"IPv4 header length 4 words", with(v4tcp, 0, 0x44)},
        {"IPv4 header longer than the packet", with(v4tcp, 0, 0x4f)},
        {"IPv4 total length past the bytes", with(v4tcp, 3, static_cast<uint8_t>(v4tcp.size() + 1))},
        {"IPv4 total length inside the header", with(v4tcp, 3, 19)},
        {"TCP data offset 4 words", with(v4tcp, 32, 0x40)},
        {"TCP data offset past the segment", with(v4tcp, 32, 0x70)},
        {"UDP length 7", with(v4udp, 25, 7)},
        {"UDP length past the datagram", with(v4udp, 25, 13)},
        {"IPv6 payload length past the bytes", with(v6udp, 5, static_cast<uint8_t>(v6udp[5] + 1))},
        {"IPv6 UDP length past the payload", with(v6udp, 45, 13)},
        {"IPv6 TCP cut after an extension header", ipv6(0, cat(ext(6, 8), Bytes(4, 0)))},
        {"IPv6 extension length past the payload", ipv6(60, with(ext(6, 16), 1, 2))},
        {"IPv6 fragment header cut", ipv6(44, Bytes(6, 0))},
        {"IPv6 authentication header cut", ipv6(51, with(auth(6, 12), 1, 4))},
        {"IPv6 header cut", v6cut},
    };
    // Every inconsistent packet must parse to nothing.
    for (const auto& c : cases) EXPECT_FALSE(packet::parse(c.bytes)) << c.what;
}

// Cut at every length, with the IP length fields as they were (the packet
// claims more than it has) and made to agree with the cut (a well-formed
// IP packet around a truncated transport part). Each cut is copied to a
// buffer of exactly its size, so a read past it shows under a sanitizer.
TEST(PacketParse, TruncatedAtEveryLength) {
    // With the length fields untouched, every proper prefix claims more bytes than remain, so
    // parse must refuse each one.
    for (const auto& c : valid_cases()) {
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            Bytes cut(c.bytes.begin(), c.bytes.begin() + n);
            EXPECT_FALSE(packet::parse(cut)) << c.what << " cut at " << n;

            // The IPv4 header length comes from the low nibble in words, so options are kept; the
            // IPv6 fixed header is always 40.
            size_t header = c.version == 4 ? (c.bytes[0] & 0x0f) * 4u : 40u;
            // A cut inside the IP header cannot carry consistent length fields, so only the
            // refusal above is checked.
            if (n < header) continue;
            // The IPv4 total length counts its header and the IPv6 payload length does not, hence
            // n against n - 40.
            put16(cut, c.version == 4 ? 2 : 4, static_cast<uint16_t>(c.version == 4 ? n : n - 40));
            auto p = packet::parse(cut);
            // Refusing a consistent but cut packet is allowed; a parse that succeeds must keep
            // every offset and length within n.
            if (!p) continue;
            EXPECT_EQ(p->total_length, n) << c.what << " cut at " << n;
            EXPECT_LE(p->transport_offset, n) << c.what << " cut at " << n;
            if (p->tcp) {
                EXPECT_LE(p->tcp->payload_offset + p->tcp->payload_length, n) << c.what << " cut at " << n;
            }
            if (p->udp) {
                EXPECT_LE(p->udp->payload_offset + p->udp->payload_length, n) << c.what << " cut at " << n;
            }
            // A transport part whose header is cut is never claimed.
            if (c.part == Part::Tcp) {
                // A TCP part appears exactly when the cut keeps the whole TCP header, options
                // included.
                EXPECT_EQ(p->tcp.has_value(), n >= c.payload_offset) << c.what << " cut at " << n;
            }
        }
    }
}

// Packets the kernel built itself (a Linux 6.x namespace without offloads),
// so their checksums are a reference independent of our code.
struct Captured {
    const char* what;
    const char* bytes;
};
// Kernel packets with their checksums as the kernel computed them; ReferenceValues and
// UdpDatagrams both use them.
const Captured kCaptured[] = {
    {"IPv4 UDP", "45000021e3374000401143800a0900010a090002138814e9000d7f7c68656c6c6f"},
    {"IPv6 UDP", "6000000000141140fd000000000000000000000000000001fd000000000000000000000000000002138800350014b1b868656c6c6f2c20776f726c64"},
    {"IPv4 TCP SYN with options",
     "4500003cf39940004006330e0a0900010a0900028d6601bbf0ad179500000000a002faf0b6990000020405b40402080a592991d0000000000103030a"},
    {"IPv6 TCP reset",
     "6000000000140640fd000000000000000000000000000001fd00000000000000000000000000000200099c4000000000112233455014"
     "0000d51b0000"},
};

TEST(PacketChecksum, ReferenceValues) {
    // RFC 1071's worked example, in one piece, in even pieces and odd-sized.
    Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(packet::sum(rfc), 0xddf2u);
    // The second argument carries a running sum, so summing two halves in turn matches summing the
    // whole.
    EXPECT_EQ(packet::sum(std::span(rfc).subspan(4), packet::sum(std::span(rfc).first(4))), 0xddf2u);
    // finish complements the folded sum: 0xddf2 becomes 0x220d.
    EXPECT_EQ(packet::finish(packet::sum(rfc)), 0x220d);
    // A lone odd byte counts as the high byte of a word padded with zero.
    EXPECT_EQ(packet::sum(Bytes{0xab}), 0xab00u);
    EXPECT_EQ(packet::finish(0), 0xffff);
    // Carries beyond 16 bits fold back in, however long the buffer.
    Bytes ones(200000, 0xff);
    // 200000 bytes of 0xff fold to 0xffff, whose complement is 0.
    EXPECT_EQ(packet::finish(packet::sum(ones)), 0);

    for (const auto& c : kCaptured) {
        Bytes b = hex(c.bytes);
        auto p = packet::parse(b);
        ASSERT_TRUE(p) << c.what;
        // The transport segment runs from transport_offset to the IP total length.
        std::span<const uint8_t> seg(b.data() + p->transport_offset, p->total_length - p->transport_offset);
        // Summing a segment with its checksum in place gives 0 after the complement, so 0 means
        // the kernel's checksum agrees with this code.
        EXPECT_EQ(packet::transport_checksum(p->source, p->destination, p->protocol, seg), 0) << c.what;
        if (p->version == 4) {
            // The same check over the 20-byte IPv4 header and its checksum.
            EXPECT_EQ(packet::finish(packet::sum(std::span(b).first(20))), 0) << c.what;
        }

        // Recomputed from a zeroed field, the stored value comes back.
        size_t field = p->transport_offset + (p->protocol == packet::kProtoTcp ? 16 : 6);
        uint16_t stored = get16(b, field);
        put16(b, field, 0);
        std::span<const uint8_t> zeroed(b.data() + p->transport_offset, p->total_length - p->transport_offset);
        EXPECT_EQ(packet::transport_checksum(p->source, p->destination, p->protocol, zeroed), stored) << c.what;
    }
}

// The kernel's own reset to a SYN for a closed port has exactly the fields
// the gate's reply needs, so the built reply must match it byte for byte.
TEST(PacketBuild, ResetMatchesTheKernels) {
    struct Pair {
        const char* what;
        const char* syn;
        const char* reset;
    } pairs[] = {
        {"plain SYN",
         "6000000000140640fd000000000000000000000000000002fd0000000000000000000000000000019c40000911223344000000005002faf0"
         "da3d0000",
         "6000000000140640fd000000000000000000000000000001fd00000000000000000000000000000200099c400000000011223345501400"
         "00d51b0000"},
        {"SYN with 10 bytes, sequence wrapping",
         "60000000001e0640fd000000000000000000000000000002fd0000000000000000000000000000019c400009fffffff8000000005002faf0"
         "1997000030313233343536373839",
         "6000000000140640fd000000000000000000000000000001fd00000000000000000000000000000200099c400000000000000003501400"
         "0019800000"},
    };
    for (const auto& p : pairs) {
        auto syn = packet::parse(hex(p.syn));
        ASSERT_TRUE(syn && syn->tcp) << p.what;
        // The reply is built from the parsed SYN alone and must equal the kernel's reset byte for
        // byte.
        auto reply = packet::tcp_reset_v6(*syn);
        ASSERT_TRUE(reply) << p.what;
        EXPECT_EQ(*reply, hex(p.reset)) << p.what;
    }

    // The fields of the reply, including an ack that wraps to 0.
    auto syn = packet::parse(ipv6(6, tcp(51000, 443, 0xffffffff, 0x02, 0, 0)));
    ASSERT_TRUE(syn);
    auto reply = packet::tcp_reset_v6(*syn);
    ASSERT_TRUE(reply);
    const Bytes& r = *reply;
    // 60 bytes: a 40-byte IPv6 header and a 20-byte TCP header, with no options and no data.
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(get32(r, 0), 0x60000000u);
    // Payload length 20, next header TCP, hop limit 64.
    EXPECT_EQ(get16(r, 4), 20);
    EXPECT_EQ(r[6], 6);
    EXPECT_EQ(r[7], 64);
    // Addresses and ports are swapped from the SYN.
    EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, syn->destination.to_v6().to_bytes().begin()));
    EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 40, syn->source.to_v6().to_bytes().begin()));
    EXPECT_EQ(get16(r, 40), 443);
    EXPECT_EQ(get16(r, 42), 51000);
    EXPECT_EQ(get32(r, 44), 0u);
    EXPECT_EQ(get32(r, 48), 0u);
    // A data offset of 5 words; flags 0x14 are the RST and ACK bits.
    EXPECT_EQ(r[52], 0x50);
    EXPECT_EQ(r[53], 0x14);
    // Window and urgent pointer are 0.
    EXPECT_EQ(get16(r, 54), 0);
    EXPECT_EQ(get16(r, 58), 0);

    // Only an IPv6 TCP segment has a reset reply.
    for (const Bytes& other : {ipv4(6, tcp(1, 2, 3, 0x02, 0, 0)), ipv6(17, udp(1, 2, 0)),
                               ipv6(44, cat(frag(6, 0, true), tcp(1, 2, 3, 0x02, 0, 0)))}) {
        auto p = packet::parse(other);
        ASSERT_TRUE(p);
        auto none = packet::tcp_reset_v6(*p);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, ErrorKind::InvalidInput);
    }
}

TEST(PacketBuild, UdpDatagrams) {
    // The kernel's own datagrams come out identical but for the IPv4
    // identification and don't-fragment bits, which the builder leaves zero.
    Bytes kernel4 = hex(kCaptured[0].bytes);
    auto built4 = packet::udp_datagram(*parse_socket_addr("10.9.0.1:5000"), *parse_socket_addr("10.9.0.2:5353"),
                                       Bytes{'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(built4);
    // Clears identification and flags, then the header checksum, before recomputing it, so the
    // kernel packet matches a builder that leaves those fields zero.
    put16(kernel4, 4, 0);
    put16(kernel4, 6, 0);
    put16(kernel4, 10, 0);
    put16(kernel4, 10, packet::finish(packet::sum(std::span(kernel4).first(20))));
    EXPECT_EQ(*built4, kernel4);

    std::string text = "hello, world";
    auto built6 = packet::udp_datagram(*parse_socket_addr("[fd00::1]:5000"), *parse_socket_addr("[fd00::2]:53"),
                                       Bytes(text.begin(), text.end()));
    ASSERT_TRUE(built6);
    // IPv6 has no such fields, so the kernel packet must match exactly.
    EXPECT_EQ(*built6, hex(kCaptured[1].bytes));

    // A checksum that computes to zero is sent as all ones; a payload is
    // chosen so that it does.
    auto src = *parse_socket_addr("[2001:db8::1]:1000");
    auto dst = *parse_socket_addr("[2001:db8::2]:2000");
    auto probe = packet::udp_datagram(src, dst, Bytes{0, 0});
    ASSERT_TRUE(probe);
    // The probe's checksum field holds the complement of its sum with a zero payload word; undoing
    // it gives that partial sum.
    uint16_t partial = static_cast<uint16_t>(~get16(*probe, 46));
    // A payload word of 0xffff less the partial sum brings the total to 0xffff, e.g. 0x1234 with
    // 0xedcb, whose complement is the zero that must be sent as 0xffff.
    uint16_t fill = static_cast<uint16_t>(0xffff - partial);
    auto zero = packet::udp_datagram(src, dst, Bytes{static_cast<uint8_t>(fill >> 8), static_cast<uint8_t>(fill)});
    ASSERT_TRUE(zero);
    EXPECT_EQ(get16(*zero, 46), 0xffff);

    // Round trip through the parser, and the errors.
    auto parsed = packet::parse(*built6);
    ASSERT_TRUE(parsed && parsed->udp);
    EXPECT_EQ(parsed->udp->destination_port, 53);
    EXPECT_EQ(parsed->udp->payload_length, text.size());
    // An IPv4 source with an IPv6 destination is refused.
    auto mixed = packet::udp_datagram(*parse_socket_addr("10.0.0.1:1"), dst, {});
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().kind, ErrorKind::InvalidInput);
    // The 16-bit UDP length counts its 8-byte header: 8 + 65527 = 65535 fits, and one more byte
    // does not.
    EXPECT_TRUE(packet::udp_datagram(src, dst, Bytes(65535 - 8, 0)));
    EXPECT_FALSE(packet::udp_datagram(src, dst, Bytes(65535 - 7, 0)));
    auto v4a = *parse_socket_addr("10.0.0.1:1"), v4b = *parse_socket_addr("10.0.0.2:2");
    // For IPv4, the total length also counts the 20-byte IP header, so the largest payload is
    // 65535 - 28.
    EXPECT_TRUE(packet::udp_datagram(v4a, v4b, Bytes(65535 - 28, 0)));
    EXPECT_FALSE(packet::udp_datagram(v4a, v4b, Bytes(65535 - 27, 0)));
}

// Datagrams as the packets that carry them toward an application: one packet
// that matches the plain builder's when it fits, else fragments within the
// MTU that parse as such and add up to the same UDP part.
TEST(PacketBuild, DatagramPackets) {
    const auto v4a = *parse_socket_addr("203.0.113.10:53"), v4b = *parse_socket_addr("10.77.0.1:40000");
    const auto v6a = *parse_socket_addr("[2001:db8::1]:53"), v6b = *parse_socket_addr("[fd77:6d70::1]:40000");
    struct Case {
        const char* what;
        SocketAddr from, to;
        size_t size, mtu, packets;
    } cases[] = {
        {"IPv4 empty", v4a, v4b, 0, 1500, 1},
        {"IPv4 filling the MTU", v4a, v4b, 1472, 1500, 1},
        {"IPv4 one byte more", v4a, v4b, 1473, 1500, 2},
        {"IPv4 4000 bytes", v4a, v4b, 4000, 1500, 3},
        {"IPv4 largest, smallest MTU", v4a, v4b, 65507, 68, 1365},
        {"IPv6 empty", v6a, v6b, 0, 1500, 1},
        {"IPv6 filling the MTU", v6a, v6b, 1452, 1500, 1},
        {"IPv6 one byte more", v6a, v6b, 1453, 1500, 2},
        {"IPv6 largest", v6a, v6b, 65527, 1280, 54},
    };
    // Worked counts: 1472 is 1500 less 20 IP and 8 UDP bytes. 4000 + 8 bytes in pieces of 1480
    // need 3 packets. 65507 + 8 bytes in pieces of 48 at an MTU of 68 need 1365. 65527 + 8 bytes
    // at 1280, less 40 IP and 8 fragment-header bytes, in pieces of 1232 need 54.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes payload(c.size);
        // A varying pattern, so a piece joined at the wrong offset would not match.
        for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i * 13);
        auto plain = packet::udp_datagram(c.from, c.to, payload);
        ASSERT_TRUE(plain);
        const size_t header = c.from.ip.is_v4() ? 20 : 40;
        // The UDP header and payload of the plain datagram, to compare with the joined fragments.
        const Bytes udp_part(plain->begin() + static_cast<ptrdiff_t>(header), plain->end());

        // The last argument is the identification: IPv6 fragments carry all of it and IPv4 packets
        // its low 16 bits, 0x5678.
        auto made = packet::DatagramPackets::make(c.from, c.to, payload, c.mtu, 0x12345678);
        ASSERT_TRUE(made);
        std::vector<Bytes> out;
        // Each call to next fills up to kMaxPieces spans and sets count; one packet is their
        // concatenation, and a false return ends the sequence.
        std::span<const uint8_t> pieces[packet::DatagramPackets::kMaxPieces];
        size_t count = 0;
        while (made->next(pieces, count)) {
            Bytes p;
            for (size_t i = 0; i < count; ++i) p.insert(p.end(), pieces[i].begin(), pieces[i].end());
            out.push_back(std::move(p));
        }
        ASSERT_EQ(out.size(), c.packets);
        // A datagram that fits equals the plain builder's, except that IPv4 carries the
        // identification and a header checksum recomputed to match.
        if (c.packets == 1) {
            Bytes expected = *plain;
            if (c.from.ip.is_v4()) {
                put16(expected, 4, 0x5678);
                put16(expected, 10, 0);
                put16(expected, 10, packet::finish(packet::sum(std::span(expected).first(20))));
            }
            EXPECT_EQ(out[0], expected);
            continue;
        }
        Bytes joined;
        for (size_t i = 0; i < out.size(); ++i) {
            const auto& p = out[i];
            EXPECT_LE(p.size(), c.mtu) << i;
            if (c.from.ip.is_v4()) {
                EXPECT_EQ(packet::finish(packet::sum(std::span(p).first(20))), 0) << i;
            }
            auto parsed = packet::parse(p);
            ASSERT_TRUE(parsed && parsed->fragment) << i;
            EXPECT_EQ(parsed->piece.id, c.from.ip.is_v4() ? 0x5678u : 0x12345678u) << i;
            // Each fragment's offset equals the bytes joined so far, and only the last one clears
            // more.
            EXPECT_EQ(parsed->piece.offset, joined.size()) << i;
            EXPECT_EQ(parsed->piece.more, i + 1 < out.size()) << i;
            EXPECT_EQ(parsed->piece.next, packet::kProtoUdp) << i;
            // data_offset is where the fragment's data starts, after the IP header and any
            // fragment header.
            joined.insert(joined.end(), p.begin() + static_cast<ptrdiff_t>(parsed->piece.data_offset), p.end());
        }
        EXPECT_EQ(joined, udp_part);
    }

    // Refused: mixed families, UDP parts past 65535 bytes (65508 + 28 and 65528 + 8 reach 65536),
    // and MTUs below 68 for IPv4 or 1280 for IPv6.
    const auto mixed = packet::DatagramPackets::make(v4a, v6b, {}, 1500, 1);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(packet::DatagramPackets::make(v4a, v4b, Bytes(65508), 1500, 1));
    EXPECT_FALSE(packet::DatagramPackets::make(v6a, v6b, Bytes(65528), 1500, 1));
    EXPECT_FALSE(packet::DatagramPackets::make(v4a, v4b, {}, 67, 1));
    EXPECT_FALSE(packet::DatagramPackets::make(v6a, v6b, {}, 1279, 1));
}

TEST(PacketBuild, RawPackets) {
    // A 12-byte ICMP body, so the IPv4 packet is 20 + 12 = 32 bytes.
    Bytes echo_reply = {0, 0, 0x12, 0x34, 0, 1, 0, 2, 'p', 'i', 'n', 'g'};
    auto v4 = packet::ip_packet(*parse_ip("8.8.8.8"), *parse_ip("10.77.0.1"), packet::kProtoIcmp, echo_reply);
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 32u);
    EXPECT_EQ(packet::finish(packet::sum(std::span(*v4).first(20))), 0);
    auto p4 = packet::parse(*v4);
    ASSERT_TRUE(p4);
    EXPECT_EQ(p4->protocol, packet::kProtoIcmp);
    // TTL 64, and hop limit 64 for the IPv6 packet below.
    EXPECT_EQ((*v4)[8], 64);
    EXPECT_EQ(to_text(p4->source), "8.8.8.8");
    EXPECT_EQ(to_text(p4->destination), "10.77.0.1");
    EXPECT_TRUE(std::equal(echo_reply.begin(), echo_reply.end(), v4->begin() + 20));

    auto v6 = packet::ip_packet(*parse_ip("2001:db8::8"), *parse_ip("fd77:6d70::1"), packet::kProtoIcmpV6, echo_reply);
    ASSERT_TRUE(v6);
    auto p6 = packet::parse(*v6);
    ASSERT_TRUE(p6);
    EXPECT_EQ(p6->protocol, packet::kProtoIcmpV6);
    EXPECT_EQ(p6->total_length, 40 + echo_reply.size());
    EXPECT_EQ((*v6)[7], 64);
    EXPECT_TRUE(std::equal(echo_reply.begin(), echo_reply.end(), v6->begin() + 40));

    // Mixed address families are refused.
    EXPECT_FALSE(packet::ip_packet(*parse_ip("8.8.8.8"), *parse_ip("::1"), 1, {}));
    // The IPv4 total length counts the 20-byte header, so the payload limit is 65535 - 20.
    EXPECT_TRUE(packet::ip_packet(*parse_ip("8.8.8.8"), *parse_ip("10.0.0.1"), 1, Bytes(65535 - 20, 0)));
    EXPECT_FALSE(packet::ip_packet(*parse_ip("8.8.8.8"), *parse_ip("10.0.0.1"), 1, Bytes(65535 - 19, 0)));
    // The 16-bit IPv6 payload length cannot hold 65536.
    EXPECT_FALSE(packet::ip_packet(*parse_ip("::2"), *parse_ip("::1"), 58, Bytes(65536, 0)));
}

}  // namespace
