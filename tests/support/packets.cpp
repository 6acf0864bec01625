/*
 * Builds packets by hand for tests. It offers big-endian put and get helpers, a TCP segment with
 * its checksum wrapped by the engine's IP builder, a UDP datagram built by the engine itself, and
 * IP fragments of an existing packet.
 */
#include "support/packets.hpp"

#include <stdexcept>

#include "engine/packet.hpp"

namespace qmtest::packets {

namespace packet = qm::engine::packet;

// Network byte order: the high byte first.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }

Bytes tcp(const Tcp& s) {
    if (s.options.size() % 4 != 0 || s.options.size() > 40) throw std::invalid_argument("TCP options must fill 32-bit words, at most 10");
    Bytes seg(20);
    put16(&seg[0], s.from.port);
    put16(&seg[2], s.to.port);
    put32(&seg[4], s.seq);
    put32(&seg[8], s.ack);
    // The data offset counts 32-bit words in the upper nibble: 8 option bytes give 28/4 = 7,
    // stored as 0x70.
    seg[12] = static_cast<uint8_t>((20 + s.options.size()) / 4 << 4);
    seg[13] = s.flags;
    put16(&seg[14], s.window);
    seg.insert(seg.end(), s.options.begin(), s.options.end());
    seg.insert(seg.end(), s.payload.begin(), s.payload.end());
    // Bytes seg(20) zero-filled the checksum field, so it counts as zero when the sum is taken.
    put16(&seg[16], packet::transport_checksum(s.from.ip, s.to.ip, packet::kProtoTcp, seg));
    auto ip = packet::ip_packet(s.from.ip, s.to.ip, packet::kProtoTcp, seg);
    if (!ip) throw std::runtime_error(ip.error().text);
    return std::move(ip).value();
}

Bytes udp(const qm::SocketAddr& from, const qm::SocketAddr& to, std::span<const uint8_t> payload) {
    auto ip = packet::udp_datagram(from, to, payload);
    if (!ip) throw std::runtime_error(ip.error().text);
    return std::move(ip).value();
}

std::vector<Bytes> fragments(const Bytes& p, size_t mtu, uint32_t id) {
    std::vector<Bytes> out;
    const bool v4 = (p[0] >> 4) == 4;
    const size_t header = v4 ? size_t{p[0] & 0x0fu} * 4 : 40;
    // Every fragment payload except the last must be a multiple of 8, and an IPv6 fragment header
    // takes 8 more bytes. With mtu 1280, IPv4 with a 20-byte header gets 1256 bytes and IPv6 gets
    // 1232.
    const size_t room = ((mtu - header - (v4 ? 0 : 8)) / 8) * 8;
    for (size_t offset = header; offset < p.size(); offset += room) {
        const size_t n = std::min(room, p.size() - offset);
        const bool more = offset + n < p.size();
        // The offset counts 8-byte units, and IPv6 puts it above three flag bits. The second IPv6
        // fragment at mtu 1280 starts at 154 units, so the field is 1232.
        const uint16_t field = static_cast<uint16_t>(((offset - header) / 8) << (v4 ? 0 : 3));
        Bytes f(p.begin(), p.begin() + static_cast<ptrdiff_t>(header));
        if (v4) {
            put16(&f[2], static_cast<uint16_t>(header + n));
            put16(&f[4], static_cast<uint16_t>(id));
            put16(&f[6], static_cast<uint16_t>(field | (more ? 0x2000 : 0)));
            // The checksum field is zeroed before the copied header is summed.
            put16(&f[10], 0);
            put16(&f[10], qm::engine::packet::finish(qm::engine::packet::sum({f.data(), header})));
        } else {
            Bytes frag(8);
            frag[0] = p[6];  // the next header moves into the fragment header
            put16(&frag[2], static_cast<uint16_t>(field | (more ? 1 : 0)));
            put32(&frag[4], id);
            f[6] = 44;
            // Everything after the 40-byte fixed header is cut as payload. The payload length
            // covers the fragment header plus this piece.
            put16(&f[4], static_cast<uint16_t>(8 + n));
            f.insert(f.end(), frag.begin(), frag.end());
        }
        f.insert(f.end(), p.begin() + static_cast<ptrdiff_t>(offset), p.begin() + static_cast<ptrdiff_t>(offset + n));
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace qmtest::packets
