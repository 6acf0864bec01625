// The virtio header the stack gives each packet toward the applications:
// checksum completion for TCP and, for segments above the connection's own
// size, segmentation by the kernel at that size.
#include <gtest/gtest.h>

#include "engine/packet.hpp"
#include "engine/stack/offload.hpp"
#include "support/packets.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using stack_detail::FlowKey;

using namespace qmtest::packets;

// Builds an ACK-flagged TCP segment with a payload of the given size filled with 'd', through the
// shared packet helpers.
Bytes segment(const SocketAddr& from, const SocketAddr& to, size_t payload) {
    return qmtest::packets::tcp({from, to, 1, 1, packet::kTcpAck, 65535, Bytes(payload, 'd')});
}

TEST(Offload, HeadersForThePacketsTowardApplications) {
    stack_detail::SegmentSizes sizes;
    // Only this flow has a known segment size. For any other flow the expected size comes from the
    // 1500-byte MTU: 1500 less 20 IPv4 and 20 TCP bytes gives 1460, and less 40 IPv6 and 20 TCP
    // bytes gives 1440.
    sizes[FlowKey::of(kSite4, kApp4)] = {1200, nullptr};
    const auto other4 = *parse_socket_addr("10.77.0.1:40001");
    struct Case {
        const char* what;
        Bytes packet;
        size_t head;  // bytes of the first piece; 0: all
        uint8_t gso_type;
        uint16_t gso_size;
    } cases[] = {
        {"IPv4, payload within the smallest size", segment(kSite4, kApp4, 536), 0, VnetHdr::kGsoNone, 0},
        {"IPv4, the application's size", segment(kSite4, kApp4, 2000), 0, VnetHdr::kGsoTcpV4, 1200},
        {"IPv4, below the application's size", segment(kSite4, kApp4, 1200), 0, VnetHdr::kGsoNone, 0},
        {"IPv4, headers only in the first piece", segment(kSite4, kApp4, 5000), 40, VnetHdr::kGsoTcpV4, 1200},
        {"IPv4, no size known: the MTU's", segment(kSite4, other4, 2000), 0, VnetHdr::kGsoTcpV4, 1460},
        {"IPv6, no size known: the MTU's", segment(kSite6, kApp6, 3000), 0, VnetHdr::kGsoTcpV6, 1440},
        {"IPv6, within the MTU's size", segment(kSite6, kApp6, 1440), 0, VnetHdr::kGsoNone, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        // Assumes a bare IP header, 20 bytes for version 4 and 40 otherwise, with no options or
        // extension headers.
        const size_t ip = (c.packet[0] >> 4) == 4 ? 20 : 40;
        const auto parsed = packet::parse(c.packet);
        ASSERT_TRUE(parsed && parsed->tcp);
        const uint32_t seg_len = static_cast<uint32_t>(c.packet.size() - ip);
        // The TCP length is everything after the IP header, e.g. 20 + 2000 for the 2000-byte
        // payload; the checksum field is compared with this pseudo-header sum.
        const uint32_t expected_sum = packet::pseudo_header_sum(parsed->source, parsed->destination, 6, seg_len);
        const size_t head = c.head ? c.head : c.packet.size();
        // Only the first head bytes are passed as the first piece, with the whole size given
        // separately, so the header must be worked out from that piece alone.
        auto hdr = stack_detail::offload_header({c.packet.data(), head}, c.packet.size(), 1500, sizes);
        EXPECT_EQ(hdr.flags, VnetHdr::kNeedsCsum);
        EXPECT_EQ(hdr.csum_start, ip);
        EXPECT_EQ(hdr.csum_offset, 16);
        // offload_header writes into the packet: the TCP checksum field, 16 bytes into the TCP
        // header, now holds the pseudo-header sum.
        EXPECT_EQ(qmtest::packets::get16(&c.packet[ip + 16]), expected_sum);
        EXPECT_EQ(hdr.gso_type, c.gso_type);
        EXPECT_EQ(hdr.gso_size, c.gso_size);
        // hdr_len covers the IP header and a 20-byte TCP header only when segmentation is asked
        // for; otherwise it stays 0.
        EXPECT_EQ(hdr.hdr_len, c.gso_type == VnetHdr::kGsoNone ? 0 : ip + 20);
    }
}

// A UDP packet, a TCP packet whose first piece ends inside its headers, and a piece shorter than
// an IP header each get a header with no flags and no segmentation.
TEST(Offload, OtherPacketsGoAsTheyAre) {
    stack_detail::SegmentSizes sizes;
    const Bytes udp = qmtest::packets::udp(kSite4, kApp4, Bytes(3000, 'u'));
    const Bytes tcp = segment(kSite4, kApp4, 3000);
    struct Case {
        const char* what;
        Bytes packet;
        size_t head;
    } cases[] = {
        {"UDP", udp, udp.size()},
        {"TCP whose first piece ends inside the headers", tcp, 30},
        {"shorter than an IP header", tcp, 12},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        // The copy shows that offload_header wrote nothing into a packet it declined.
        const Bytes before = c.packet;
        auto hdr = stack_detail::offload_header({c.packet.data(), c.head}, c.packet.size(), 1500, sizes);
        EXPECT_EQ(hdr.flags, 0);
        EXPECT_EQ(hdr.gso_type, VnetHdr::kGsoNone);
        EXPECT_EQ(c.packet, before);
    }
}

}  // namespace
