// Feeds arbitrary bytes to the IP parser, and as a run of packets through
// the gate's read path over a fake device, checking the promises the stack
// relies on.
//
// Input: one control byte (bit 0: the router has a link for IPv6; bit 1: the
// device is full, so replies have to wait), then packets, each a two-byte
// big-endian length (cut to what is left) and its bytes.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/gate.hpp"
#include "engine/packet.hpp"
#include "net/router.hpp"

#include "check.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using Bytes = std::vector<uint8_t>;

// Returns at once when the parser rejects the bytes. Otherwise it checks the fields a caller
// indexes with: every offset and length stays within the bytes given, the addresses match the
// version, and at most one of tcp and udp is set.
void check_parse(std::span<const uint8_t> data) {
    auto p = packet::parse(data);
    if (!p) return;
    FUZZ_CHECK(p->version == 4 || p->version == 6);
    FUZZ_CHECK(p->total_length <= data.size());
    FUZZ_CHECK(p->transport_offset <= p->total_length);
    FUZZ_CHECK(p->source.is_v4() == (p->version == 4) && p->destination.is_v4() == (p->version == 4));
    FUZZ_CHECK(!(p->tcp && p->udp));
    // A fragment carries no transport header the parser can trust, so neither transport view may
    // be filled in for it.
    if (p->fragment) FUZZ_CHECK(!p->tcp && !p->udp);
    if (p->tcp) {
        FUZZ_CHECK(p->protocol == packet::kProtoTcp);
        FUZZ_CHECK(p->tcp->data_offset >= 5);
        // The TCP header length is data_offset in 32-bit words. For example, an IPv4 header of 20
        // bytes and data_offset 5 give payload_offset 20 + 5 * 4 = 40.
        FUZZ_CHECK(p->tcp->payload_offset == p->transport_offset + p->tcp->data_offset * 4u);
        // The TCP payload runs exactly to the end the IP header claims. The UDP payload below may
        // stop short of it.
        FUZZ_CHECK(p->tcp->payload_offset + p->tcp->payload_length == p->total_length);
    }
    if (p->udp) {
        FUZZ_CHECK(p->protocol == packet::kProtoUdp);
        FUZZ_CHECK(p->udp->payload_offset == p->transport_offset + 8);
        FUZZ_CHECK(p->udp->payload_offset + p->udp->payload_length <= p->total_length);
    }
    // Only the bytes the header claims count.
    auto again = packet::parse(data.first(p->total_length));
    FUZZ_CHECK(again && again->protocol == p->protocol && again->transport_offset == p->transport_offset &&
               again->tcp.has_value() == p->tcp.has_value() && again->udp.has_value() == p->udp.has_value());
}

// Builds a router that knows a single online link, "eth0", with fixed IPv4 and IPv6 addresses. The
// flag only decides whether that link is marked as carrying IPv6.
std::shared_ptr<net::Router> make_router(bool ipv6) {
    net::LinkInfo info;
    info.name = "eth0";
    info.kind = "ethernet";
    info.index = 2;
    info.ipv4 = Ipv4Addr(Ipv4Addr::bytes_type{192, 168, 10, 2});
    info.ipv6 = Ipv6Addr(Ipv6Addr::bytes_type{0x20, 0x01, 0x0d, 0xb8, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    info.online = true;
    auto links = std::make_shared<net::Links>(
        net::Links::Source{[info] { return net::Discovered{{"eth0", info}}; }, [] { return std::nullopt; }});
    // refresh() reads the discovered set from the source, so that get("eth0") on the next line
    // finds the link.
    links->refresh();
    links->get("eth0")->set_ipv6_ok(ipv6);
    return std::make_shared<net::Router>(links, net::Policy{});
}

// Passes means the read hands the packet up unchanged. Dropped means it swallows the packet.
// Refused means it swallows the packet and answers with a TCP reset.
enum class Fate { Passes, Dropped, Refused };

// Only a parseable IPv6 packet on a router with no IPv6 link is touched. UDP is dropped, and a TCP
// connection attempt is refused. For example, SYN|ACK masked gives SYN|ACK, not SYN, so it passes.
Fate expected_fate(std::span<const uint8_t> bytes, bool online) {
    auto p = packet::parse(bytes);
    if (!p || p->version != 6 || online) return Fate::Passes;
    if (p->udp) return Fate::Dropped;
    if (p->tcp && (p->tcp->flags & (packet::kTcpSyn | packet::kTcpAck)) == packet::kTcpSyn) return Fate::Refused;
    return Fate::Passes;
}

// Takes one datagram the gate wrote to the device without waiting. It returns nullopt when none is
// queued and strips the 10-byte header in front of the packet. The static 70000-byte buffer holds
// any 65535-byte IP packet plus that header.
std::optional<Bytes> take(int fd) {
    static Bytes buf(70000);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    FUZZ_CHECK(n >= 10);
    return Bytes(buf.begin() + 10, buf.begin() + n);
}

// The routers are built once and shared by all inputs. Each input gets a fresh socket pair and
// gate.
void check_gate(const uint8_t* data, size_t size) {
    static auto online_router = make_router(true);
    static auto offline_router = make_router(false);
    if (size == 0) return;
    bool online = data[0] & 1;
    bool full = data[0] & 2;
    ++data;
    --size;

    int sv[2];
    // SOCK_SEQPACKET keeps each write as one datagram with its bounds. sv[0] becomes the gate's
    // device, and sv[1] plays the kernel's side.
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0);
    UniqueFd kernel(sv[1]);
    auto now = Gate::Clock::now();
    // The clock always returns the same instant, so nothing in the gate is driven by time during a
    // run.
    Gate gate(TunDevice::adopt(UniqueFd(sv[0])), online ? online_router : offline_router, [now] { return now; });

    size_t fillers = 0;
    if (full) {
        Bytes filler(10 + 40, 0);
        while (fillers < 10000 && ::send(sv[0], filler.data(), filler.size(), MSG_DONTWAIT) >= 0) ++fillers;
        // The failed send must mean "buffer full", not some other error.
        FUZZ_CHECK(errno == EAGAIN);
    }

    static Bytes buf(70000);
    std::optional<Bytes> latest_reply;
    while (size >= 2) {
        // Reads a big-endian length. For example, bytes 0x01 0x00 with 48 bytes left give min(256,
        // 48) = 48.
        size_t length = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
        std::span<const uint8_t> pkt(data + 2, length);
        data += 2 + length;
        size -= 2 + length;
        check_parse(pkt);

        VnetHdr in;
        iovec iov[2] = {{&in, sizeof in}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
        // Header and packet go in as one datagram, which the gate's next read takes whole.
        FUZZ_CHECK(::writev(kernel.get(), iov, 2) == static_cast<ssize_t>(sizeof in + pkt.size()));

        VnetHdr hdr;
        auto r = gate.read(buf, hdr);
        FUZZ_CHECK(r.ok());
        Fate fate = expected_fate(pkt, online);
        if (fate == Fate::Passes) {
            FUZZ_CHECK(r.value().has_value() && *r.value() == pkt.size());
            FUZZ_CHECK(std::equal(pkt.begin(), pkt.end(), buf.begin()));
        } else {
            FUZZ_CHECK(!r.value().has_value());
        }
        // parse() cannot fail here, because only a parsed packet gets Refused. The checksum over
        // the segment after the fixed 40-byte IPv6 header must verify to zero.
        if (fate == Fate::Refused) {
            auto reply = packet::tcp_reset_v6(*packet::parse(pkt));
            FUZZ_CHECK(reply.ok());
            auto rp = packet::parse(reply.value());
            FUZZ_CHECK(rp && rp->tcp && rp->tcp->flags == (packet::kTcpRst | packet::kTcpAck));
            FUZZ_CHECK(packet::transport_checksum(rp->source, rp->destination, packet::kProtoTcp,
                                                  std::span(reply.value()).subspan(40)) == 0);
            // Each refusal replaces the one before, so only the newest reply is expected later.
            latest_reply = std::move(reply).value();
            if (!full) {
                auto written = take(kernel.get());
                FUZZ_CHECK(written && *written == *latest_reply);
            }
        }
        // A reply is held only while the device is full. Once any refusal happened under a full
        // device, one stays pending.
        FUZZ_CHECK(gate.has_pending() == (full && latest_reply.has_value()));
        // With room on the device, the gate wrote nothing besides the reply taken above.
        if (!full) FUZZ_CHECK(!take(kernel.get()));
    }

    if (full) {
        // Once the device has room, the newest reply, and only it, goes out
        // on the next read.
        for (size_t i = 0; i < fillers; ++i) FUZZ_CHECK(take(kernel.get()));
        FUZZ_CHECK(!take(kernel.get()));
        VnetHdr hdr;
        auto r = gate.read(buf, hdr);
        // With nothing to read, the read returns ok and no packet, yet flushes the held reply.
        FUZZ_CHECK(r.ok() && !r.value().has_value());
        auto written = take(kernel.get());
        FUZZ_CHECK(written.has_value() == latest_reply.has_value());
        if (written) FUZZ_CHECK(*written == *latest_reply);
        FUZZ_CHECK(!gate.has_pending());
    }
}

}  // namespace

// The whole input is also parsed as one packet, control byte included, before the gate run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    check_parse({bytes, size});
    check_gate(bytes, size);
    return 0;
}
