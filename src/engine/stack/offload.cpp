/*
 * Builds the virtio header for a packet going to the device. For TCP over IPv4 or IPv6 it writes
 * the pseudo-header sum into the TCP checksum field and marks that field for the kernel to
 * complete. When the payload is larger than the flow's segment size, it also asks the kernel to
 * cut the packet into segments of that size. Other packets get a default header.
 */
#include "engine/stack/offload.hpp"

#include "engine/packet.hpp"

namespace qm::engine::stack_detail {

VnetHdr offload_header(std::span<uint8_t> head, size_t total, uint32_t mtu, const SegmentSizes& sizes) {
    VnetHdr hdr;
    if (head.size() < 20) return hdr;
    uint8_t* bytes = head.data();
    const bool v4 = (bytes[0] >> 4) == 4;
    // The IPv4 length comes from the IHL field in 4-byte words; IPv6 is taken as a fixed 40 bytes,
    // with the protocol read from its next-header byte.
    const size_t ip_len = v4 ? static_cast<size_t>(bytes[0] & 0x0f) * 4 : 40;
    const uint8_t proto = v4 ? bytes[9] : bytes[6];
    if (proto != packet::kProtoTcp || head.size() < ip_len + 20 || total < ip_len + 20) return hdr;

    const uint8_t* src = bytes + (v4 ? 12 : 8);
    const uint8_t* dst = bytes + (v4 ? 16 : 24);
    const size_t alen = v4 ? 4 : 16;
    uint8_t* tcp = bytes + ip_len;
    const auto seg_len = static_cast<uint32_t>(total - ip_len);
    // The addresses lie side by side in the header: summed where they stand.
    uint32_t sum = packet::pseudo_header_sum({src, 2 * alen}, proto, seg_len);
    // Big-endian, into bytes 16 and 17 of the TCP header: the offset given as csum_offset.
    tcp[16] = static_cast<uint8_t>(sum >> 8);
    tcp[17] = static_cast<uint8_t>(sum & 0xff);
    hdr.flags = VnetHdr::kNeedsCsum;
    hdr.csum_start = static_cast<uint16_t>(ip_len);
    hdr.csum_offset = 16;

    const size_t tcp_len = static_cast<size_t>(tcp[12] >> 4) * 4;
    // A bad data offset keeps the checksum offload but asks for no segmentation.
    if (tcp_len < 20 || tcp_len > seg_len) return hdr;
    const size_t payload = seg_len - tcp_len;
    if (payload <= kMinMss) return hdr;
    // The size the application asked for, else what the adapter's MTU allows.
    auto mss = static_cast<uint16_t>(mtu - ip_len - 20);
    const auto sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
    const auto dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
    if (auto it = sizes.find(FlowKey::of(src, dst, alen, sport, dport)); it != sizes.end()) mss = it->second.mss;
    if (payload > mss) {
        hdr.gso_type = v4 ? VnetHdr::kGsoTcpV4 : VnetHdr::kGsoTcpV6;
        hdr.gso_size = mss;
        // The kernel copies these hdr_len bytes of headers in front of each segment.
        hdr.hdr_len = static_cast<uint16_t>(ip_len + tcp_len);
    }
    return hdr;
}

}  // namespace qm::engine::stack_detail
