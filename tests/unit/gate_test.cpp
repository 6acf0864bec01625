// The gate over a fake device: one end of a SOCK_SEQPACKET pair stands for
// the TUN device, the other for the kernel side that applications write into.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/gate.hpp"
#include "engine/packet.hpp"
#include "net/router.hpp"
#include "support/packets.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using namespace std::chrono_literals;
using qmtest::packets::Bytes;
using qmtest::packets::put16;
using qmtest::packets::put32;

const IpAddr kApp6 = *parse_ip("fd77:6d70::1");
const IpAddr kSite6 = *parse_ip("2606:4700:4700::1111");
const IpAddr kApp4 = *parse_ip("10.77.0.1");
const IpAddr kSite4 = *parse_ip("1.1.1.1");

// Builds a 20-byte TCP header plus `data` payload bytes of 'x'. 0x50 is a data offset of 5 words,
// which is 20 bytes. The ack number is 77 only when ACK is set, otherwise 0. The checksum and
// urgent fields stay zero; callers that need a valid checksum fill offset 16 later.
Bytes segment(uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags, size_t data = 0) {
    Bytes t(20 + data, 'x');
    put16(&t[0], sport);
    put16(&t[2], dport);
    put32(&t[4], seq);
    put32(&t[8], flags & packet::kTcpAck ? 77 : 0);
    t[12] = 0x50;
    t[13] = flags;
    put16(&t[14], 65535);
    put16(&t[16], 0);
    put16(&t[18], 0);
    return t;
}

Bytes tcp6(uint8_t flags, uint32_t seq = 1000, size_t data = 0, uint16_t sport = 40000) {
    auto seg = segment(sport, 443, seq, flags, data);
    // The checksum covers the IPv6 pseudo header, so it is computed with the same addresses
    // ip_packet then uses. The IPv4 builders below leave it zero, and their packets are only
    // compared byte for byte.
    put16(&seg[16], packet::transport_checksum(kApp6, kSite6, packet::kProtoTcp, seg));
    return packet::ip_packet(kApp6, kSite6, packet::kProtoTcp, seg).value();
}

Bytes tcp4(uint8_t flags) {
    return packet::ip_packet(kApp4, kSite4, packet::kProtoTcp, segment(40000, 443, 5, flags)).value();
}

Bytes udp6() {
    return packet::udp_datagram({kApp6, 5353}, {kSite6, 53}, Bytes(30, 'q')).value();
}

Bytes udp4() { return packet::udp_datagram({kApp4, 5353}, {kSite4, 53}, Bytes(30, 'q')).value(); }

// Builds an IPv6 packet whose next header is 44, a fragment header. It carries TCP as the inner
// protocol, a fixed identification and a SYN segment with 8 bytes of data.
Bytes fragment6(uint16_t offset_units, bool more) {
    Bytes body = {packet::kProtoTcp, 0, 0, 0, 0, 0, 0x12, 0x34};
    // The offset is counted in 8-byte units, shifted left by 3, with the "more fragments" flag in
    // the low bit. For example, fragment6(20, false) stores 20 << 3 = 160, which is 0x00a0.
    put16(&body[2], static_cast<uint16_t>((offset_units << 3) | (more ? 1 : 0)));
    auto seg = segment(40000, 443, 1, packet::kTcpSyn, 8);
    body.insert(body.end(), seg.begin(), seg.end());
    return packet::ip_packet(kApp6, kSite6, 44, body).value();
}

// Test rig. The gate reads and writes sv[0] as its device, while the test holds sv[1] as the
// kernel side. The router sees one online link with both address families, whose IPv6 state is set
// by the ipv6 flag. The gate's clock returns the `now` field, so tests move time by hand.
struct Fake {
    UniqueFd kernel;
    std::shared_ptr<net::Links> links;
    std::shared_ptr<net::Router> router;
    Gate::Clock::time_point now = Gate::Clock::time_point(1000s);
    std::optional<Gate> gate;

    explicit Fake(bool ipv6, net::Policy policy = {}) {
        int sv[2];
        // SOCK_SEQPACKET keeps message boundaries, so each write arrives as one packet, as with a
        // TUN device. Non-blocking sockets let an empty queue come back as "not ready" instead of
        // stalling the test.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        kernel.reset(sv[1]);
        net::LinkInfo info;
        info.name = "eth0";
        info.kind = "ethernet";
        info.index = 2;
        info.ipv4 = parse_ip("192.168.10.2")->to_v4();
        info.ipv6 = parse_ip("2001:db8:10::2")->to_v6();
        info.online = true;
        links = std::make_shared<net::Links>(
            net::Links::Source{[info] { return net::Discovered{{"eth0", info}}; }, [] { return std::nullopt; }});
        // refresh runs before set_ipv6, because set_ipv6 looks up "eth0", which exists only after
        // the first discovery.
        links->refresh();
        set_ipv6(ipv6);
        router = std::make_shared<net::Router>(links, std::move(policy));
        gate.emplace(TunDevice::adopt(UniqueFd(sv[0]), "fake"), router, [this] { return now; });
    }
    // The clock lambda captures this, so a copy's gate would still read the original's `now`.
    Fake(const Fake&) = delete;

    void set_ipv6(bool ok) { links->get("eth0")->set_ipv6_ok(ok); }

    // An application's packet, as the kernel hands it to the device.
    void send(const Bytes& p, VnetHdr hdr = {}) {
        // The header goes first and the packet second in one message, as the device delivers them.
        // written() and fill_device take the header to be 10 bytes on the wire.
        iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<uint8_t*>(p.data()), p.size()}};
        ASSERT_EQ(::writev(kernel.get(), iov, 2), static_cast<ssize_t>(sizeof hdr + p.size()));
    }
    // What the gate wrote to the device, if anything.
    std::optional<Bytes> written() {
        // A 70000-byte buffer is larger than any 16-bit IP length plus header, so no reply can be
        // cut short.
        Bytes b(70000);
        ssize_t n = ::recv(kernel.get(), b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        EXPECT_GE(n, 10);
        return Bytes(b.begin() + 10, b.begin() + n);
    }
    // The stack's read through the gate: the packet, or nullopt for "not ready".
    std::optional<Bytes> read(VnetHdr* hdr_out = nullptr) {
        Bytes buf(70000);
        VnetHdr hdr;
        auto r = gate->read(buf, hdr);
        EXPECT_TRUE(r) << r.error().text;
        // A read that succeeds but has no value means nothing is ready, for example after the gate
        // consumed a packet itself. Both that and an error come back as nullopt.
        if (!r || !r.value()) return std::nullopt;
        if (hdr_out) *hdr_out = hdr;
        buf.resize(*r.value());
        return buf;
    }
};

// Reads the TCP ack number of an IPv6 reply. The IPv6 header is 40 bytes and the ack field is at
// offset 8 of the segment, so it is bytes 48 to 51, big-endian.
uint32_t ack_of(const Bytes& reply) { return (uint32_t{reply[48]} << 24) | (reply[49] << 16) | (reply[50] << 8) | reply[51]; }

TEST(Gate, ConnectionAttemptsRefusedWhileOffline) {
    struct Case {
        const char* what;
        Bytes syn;
        // The expected ack is the SYN's sequence number plus one plus its payload length: 1000
        // gives 1001, 1000 with 10 bytes gives 1011, and 0xffffffff wraps to 0.
        uint32_t ack;
    } cases[] = {
        {"plain SYN", tcp6(packet::kTcpSyn, 1000), 1001},
        {"SYN with 10 bytes", tcp6(packet::kTcpSyn, 1000, 10), 1011},
        {"SYN with PSH and ECE", tcp6(packet::kTcpSyn | packet::kTcpPsh | 0x40, 0xffffffff), 0},
    };
    for (const auto& c : cases) {
        // The link has no IPv6, so every IPv6 SYN is refused with a reset written back to the
        // device.
        Fake f(false);
        f.send(c.syn);
        EXPECT_FALSE(f.read()) << c.what;  // the stack never sees it
        EXPECT_FALSE(f.gate->has_pending()) << c.what;
        auto reply = f.written();
        ASSERT_TRUE(reply) << c.what;
        auto p = packet::parse(*reply);
        ASSERT_TRUE(p && p->tcp) << c.what;
        EXPECT_EQ(p->source, kSite6) << c.what;
        EXPECT_EQ(p->destination, kApp6) << c.what;
        EXPECT_EQ(p->tcp->source_port, 443) << c.what;
        EXPECT_EQ(p->tcp->destination_port, 40000) << c.what;
        EXPECT_EQ(p->tcp->flags, packet::kTcpRst | packet::kTcpAck) << c.what;
        EXPECT_EQ(ack_of(*reply), c.ack) << c.what;
        std::span<const uint8_t> seg(reply->data() + 40, 20);
        // Recomputing the checksum over a segment that already holds a correct one gives zero. The
        // reply has no payload, so its 20 header bytes start at offset 40.
        EXPECT_EQ(packet::transport_checksum(p->source, p->destination, 6, seg), 0) << c.what;
        // Each refused SYN gets exactly one reply.
        EXPECT_FALSE(f.written()) << c.what;
    }

    // IPv6 switched off in the settings: the same, though the link carries IPv6.
    net::Policy off;
    // The link carries IPv6 here, so only the policy flag can cause the refusal.
    off.ipv6_off = true;
    Fake f(true, off);
    f.send(tcp6(packet::kTcpSyn));
    EXPECT_FALSE(f.read());
    EXPECT_TRUE(f.written());
}

TEST(Gate, PassesUnchanged) {
    VnetHdr gso;
    gso.flags = VnetHdr::kNeedsCsum;
    gso.gso_type = VnetHdr::kGsoTcpV6;
    // hdr_len 60 is 40 IPv6 bytes plus 20 TCP bytes. csum_start 40 and csum_offset 16 point at the
    // TCP checksum field, so the header must pass through unchanged with the packet.
    gso.hdr_len = 60;
    gso.gso_size = 1440;
    gso.csum_start = 40;
    gso.csum_offset = 16;
    // The leading 0x60 marks IPv6, but four bytes are too short to parse.
    Bytes garbage = {0x60, 1, 2, 3};
    struct Case {
        const char* what;
        Bytes packet;
        bool online;
        VnetHdr hdr = {};
    } cases[] = {
        {"SYN-ACK while offline", tcp6(packet::kTcpSyn | packet::kTcpAck), false},
        {"established segment while offline", tcp6(packet::kTcpAck | packet::kTcpPsh, 1, 100), false, gso},
        {"FIN while offline", tcp6(packet::kTcpFin | packet::kTcpAck), false},
        {"RST while offline", tcp6(packet::kTcpRst), false},
        {"bare segment without flags", tcp6(0), false},
        {"IPv4 SYN while offline", tcp4(packet::kTcpSyn), false},
        {"IPv4 UDP while offline", udp4(), false},
        {"IPv6 first fragment while offline", fragment6(0, true), false},
        {"IPv6 later fragment while offline", fragment6(20, false), false},
        {"ICMPv6 while offline", packet::ip_packet(kApp6, kSite6, 58, Bytes(16, 0)).value(), false},
        {"unparseable while offline", garbage, false},
        {"SYN while online", tcp6(packet::kTcpSyn), true},
        {"UDP while online", udp6(), true},
    };
    for (const auto& c : cases) {
        Fake f(c.online);
        f.send(c.packet, c.hdr);
        VnetHdr hdr;
        auto got = f.read(&hdr);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.packet) << c.what;
        // The virtio header is compared byte for byte, so every field the gate hands back must
        // match the one sent.
        EXPECT_EQ(std::memcmp(&hdr, &c.hdr, sizeof hdr), 0) << c.what;
        EXPECT_FALSE(f.written()) << c.what;
        // A packet that passes is returned once, and nothing else is queued behind it.
        EXPECT_FALSE(f.read()) << c.what;
    }
}

TEST(Gate, DatagramsDisappearWhileOffline) {
    Fake f(false);
    // Dropped ones are taken out and the read goes on to the next packet.
    f.send(udp6());
    f.send(udp6());
    f.send(tcp4(packet::kTcpSyn));
    auto got = f.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tcp4(packet::kTcpSyn));
    f.send(udp6());
    // A read that finds only a dropped datagram returns "not ready", not an error.
    EXPECT_FALSE(f.read());
    EXPECT_FALSE(f.written());
}

TEST(Gate, RouterAskedAtMostOncePerSecond) {
    Fake f(false);
    // IPv4 never asks: the first evaluation happens at the first IPv6 attempt.
    f.send(tcp4(packet::kTcpSyn));
    // An IPv4 SYN passes without a router decision, so the first decision is taken at 1000.6 s by
    // the IPv6 SYN below.
    ASSERT_TRUE(f.read());
    f.now += 600ms;
    f.send(tcp6(packet::kTcpSyn));
    EXPECT_FALSE(f.read());
    EXPECT_TRUE(f.written());

    // The link's IPv6 comes back: the stored answer holds for just under a
    // second, then the first attempt passes.
    f.set_ipv6(true);
    // The time is 1001.599 s, just short of one second after the stored decision, so the new link
    // state is not seen yet: the datagram is dropped and the SYN refused.
    f.now += 999ms;
    f.send(udp6());
    f.send(tcp6(packet::kTcpSyn));
    EXPECT_FALSE(f.read());
    EXPECT_TRUE(f.written());
    // At 1001.6 s a full second has passed, so the router is asked again and the SYN now goes
    // through.
    f.now += 1ms;
    f.send(tcp6(packet::kTcpSyn));
    EXPECT_TRUE(f.read());

    // And going away again is noticed the same way.
    f.set_ipv6(false);
    // At 1002.1 s the stored "online" answer still holds, so the datagram passes. At 1002.6 s it
    // is renewed as offline and the next datagram is dropped.
    f.now += 500ms;
    f.send(udp6());
    EXPECT_TRUE(f.read());
    f.now += 500ms;
    f.send(udp6());
    EXPECT_FALSE(f.read());
}

// Fills the kernel side's queue so that the gate's next write would block.
size_t fill_device(Fake& f) {
    // Each filler is a 10-byte header plus 100 bytes. It is sent from the gate's own end, so it
    // fills the same queue the gate's replies go into.
    Bytes filler(10 + 100, 0);
    size_t n = 0;
    while (n < 10000 && ::send(f.gate->fd(), filler.data(), filler.size(), MSG_DONTWAIT) >= 0) ++n;
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(n, 10000u);
    return n;
}

TEST(Gate, PendingReplyWaitsForTheDevice) {
    Fake f(false);
    size_t fillers = fill_device(f);
    f.send(tcp6(packet::kTcpSyn, 1000, 0, 40001));
    EXPECT_FALSE(f.read());
    // The refused SYN's reply could not be written, so it is held and the read still reports
    // nothing.
    EXPECT_TRUE(f.gate->has_pending());

    // Still blocked: a newer attempt's reply replaces the older one.
    f.send(tcp6(packet::kTcpSyn, 5000, 0, 40002));
    EXPECT_FALSE(f.read());
    EXPECT_TRUE(f.gate->has_pending());

    // Draining the fillers alone does not send the held reply. It goes out only when the next read
    // runs.
    for (size_t i = 0; i < fillers; ++i) ASSERT_TRUE(f.written());
    EXPECT_FALSE(f.written());

    // The reply goes out before the next packet is read.
    f.send(tcp4(packet::kTcpSyn));
    auto got = f.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tcp4(packet::kTcpSyn));
    EXPECT_FALSE(f.gate->has_pending());
    // This is the only reply. The held reply for port 40001 was replaced, and the one sent is for
    // the newer SYN: port 40002, ack 5000 + 1 = 5001.
    auto reply = f.written();
    ASSERT_TRUE(reply);
    auto p = packet::parse(*reply);
    ASSERT_TRUE(p && p->tcp);
    EXPECT_EQ(p->tcp->destination_port, 40002);
    EXPECT_EQ(ack_of(*reply), 5001u);
    EXPECT_FALSE(f.written());
}

TEST(Gate, FailedReplyIsDropped) {
    // Writing to a peer that stopped reading would raise SIGPIPE and end the process. It is
    // ignored here so the write fails with an error, and the old disposition is put back at the
    // end.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    Fake f(false);
    size_t fillers = fill_device(f);
    f.send(tcp6(packet::kTcpSyn));
    EXPECT_FALSE(f.read());
    ASSERT_TRUE(f.gate->has_pending());
    for (size_t i = 0; i < fillers; ++i) ASSERT_TRUE(f.written());
    // The other side stops reading: the write fails with a broken pipe, the
    // reply is dropped and the read goes on.
    ASSERT_EQ(::shutdown(f.kernel.get(), SHUT_RD), 0);
    f.send(udp4());
    auto got = f.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, udp4());
    EXPECT_FALSE(f.gate->has_pending());
    std::signal(SIGPIPE, old);
}

TEST(Gate, DeviceOutcomesPassOn) {
    Fake f(false);
    // A short read is the device's error, passed on unchanged.
    uint8_t four[4] = {1, 2, 3, 4};
    // Four bytes are fewer than the 10-byte header, so the device read fails with InvalidData and
    // the gate passes that error on.
    ASSERT_EQ(::send(f.kernel.get(), four, sizeof four, 0), 4);
    Bytes buf(2000);
    VnetHdr hdr;
    auto r = f.gate->read(buf, hdr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);

    // Writes go straight through, in pieces or whole, with their header.
    Bytes packet = tcp4(packet::kTcpAck);
    VnetHdr out;
    out.flags = VnetHdr::kNeedsCsum;
    out.csum_start = 20;
    out.csum_offset = 16;
    iovec pieces[2] = {{packet.data(), 20}, {packet.data() + 20, packet.size() - 20}};
    // Both writes arrive with a 10-byte header ahead of the packet. The second one's header must
    // equal `out`.
    ASSERT_TRUE(f.gate->write(std::span<const iovec>(pieces)));
    ASSERT_TRUE(f.gate->write(packet, out));
    Bytes raw(200);
    ASSERT_EQ(::recv(f.kernel.get(), raw.data(), raw.size(), 0), static_cast<ssize_t>(10 + packet.size()));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), raw.begin() + 10));
    ASSERT_EQ(::recv(f.kernel.get(), raw.data(), raw.size(), 0), static_cast<ssize_t>(10 + packet.size()));
    EXPECT_EQ(std::memcmp(raw.data(), &out, 10), 0);

    // End of file is a read of zero bytes.
    f.kernel.reset();
    r = f.gate->read(buf, hdr);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r.value());
    EXPECT_EQ(*r.value(), 0u);
}

}  // namespace
