/*
 * Drives the stack from the kernel's side of a socket pair. The constructor builds a one-link
 * network view and a router, adopts one socket end as the stack's TUN device and keeps the other
 * as kernel_. send writes a packet behind a virtio header, while receive and receive_where read
 * the stack's packets back without that header. accept awaits the stack's next flow on rt_.
 * TcpClient builds on these to track sequence and acknowledgement numbers while the test plays the
 * application side of a TCP connection.
 */
#include "support/fake_adapter.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <stdexcept>

#include "rt/time.hpp"

namespace qmtest {

namespace packet = qm::engine::packet;
using packets::Bytes;
using Clock = std::chrono::steady_clock;

FakeAdapter::FakeAdapter(qm::engine::StackConfig config) {
    int sv[2];
    // SOCK_SEQPACKET keeps packet boundaries, so each write is one packet and each recv returns
    // exactly one.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    kernel_.reset(sv[1]);
    // One link that carries both families, so the gate passes IPv6 too.
    qm::net::LinkInfo info;
    info.name = "eth0";
    info.kind = "ethernet";
    info.index = 2;
    info.ipv4 = qm::parse_ip("192.168.10.2")->to_v4();
    info.ipv6 = qm::parse_ip("2001:db8:10::2")->to_v6();
    info.online = true;
    links_ = std::make_shared<qm::net::Links>(qm::net::Links::Source{
        [info] { return qm::net::Discovered{{"eth0", info}}; }, [] { return std::optional<uint32_t>(); }});
    links_->refresh();
    links_->get("eth0")->set_ipv6_ok(true);
    router_ = std::make_shared<qm::net::Router>(links_, qm::net::Policy{});
    auto stack = qm::engine::Stack::create(
        qm::engine::Gate(qm::engine::TunDevice::adopt(qm::UniqueFd(sv[0]), "fake"), router_), config);
    if (!stack) throw std::runtime_error("starting the stack failed: " + stack.error().text);
    stack_ = std::move(stack).value();
}

FakeAdapter::~FakeAdapter() { release(); }

void FakeAdapter::send(const Bytes& p) {
    qm::engine::VnetHdr hdr;
    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<uint8_t*>(p.data()), p.size()}};
    // One writev makes the header and the packet a single record; a short write fails the test.
    ASSERT_EQ(::writev(kernel_.get(), iov, 2), static_cast<ssize_t>(sizeof hdr + p.size()));
}

std::optional<Bytes> FakeAdapter::receive(std::chrono::milliseconds limit) {
    pollfd pfd{kernel_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes b(70000);
    ssize_t n = ::recv(kernel_.get(), b.data(), b.size(), 0);
    // recv truncates a record longer than the buffer. A record shorter than the header, or 0 once
    // the stack's end has closed, gives none.
    if (n < static_cast<ssize_t>(sizeof(qm::engine::VnetHdr))) return std::nullopt;
    return Bytes(b.begin() + sizeof(qm::engine::VnetHdr), b.begin() + n);
}

std::optional<Bytes> FakeAdapter::receive_where(const std::function<bool(const packet::Parsed&)>& wanted,
                                                std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        // The remaining time is recomputed each round, so skipped packets count against the one
        // overall limit; a receive that times out ends the whole search.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() < 0) return std::nullopt;
        auto p = receive(left);
        if (!p) return std::nullopt;
        auto parsed = packet::parse(*p);
        // Packets that do not parse or do not match are dropped, not kept for later calls.
        if (parsed && wanted(*parsed)) return p;
    }
}

std::optional<qm::engine::Accepted> FakeAdapter::accept(std::chrono::milliseconds limit) {
    auto r = run(qm::rt::with_timeout(limit, stack_->accept()));
    // The outer optional is empty on timeout; an error from accept itself throws instead.
    if (!r) return std::nullopt;
    if (!*r) throw std::runtime_error("accepting failed: " + r->error().text);
    return std::move(*r).value();
}

void TcpClient::open() {
    send(packet::kTcpSyn);
    // The SYN takes one sequence number, and send only counts payload and FIN, so it is added
    // here.
    seq += 1;
}

qm::engine::TcpStream TcpClient::connect() {
    open();
    auto syn_ack = adapter.receive_where([&](const packet::Parsed& p) {
        return p.tcp && p.tcp->destination_port == from.port && p.tcp->flags & packet::kTcpSyn;
    });
    if (!syn_ack) throw std::runtime_error("no SYN-ACK");
    // Acknowledges the stack's SYN: its sequence number plus one.
    ack = packet::parse(*syn_ack)->tcp->seq + 1;
    send(packet::kTcpAck);
    auto accepted = adapter.accept();
    if (!accepted) throw std::runtime_error("the stack handed out no stream");
    auto* stream = std::get_if<qm::engine::TcpStream>(&*accepted);
    if (!stream) throw std::runtime_error("the stack handed out something else than a stream");
    return std::move(*stream);
}

void TcpClient::send(uint8_t flags, Bytes payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    adapter.send(packets::tcp({from, to, seq, ack, flags, window, std::move(payload)}));
    seq += n + ((flags & packet::kTcpFin) ? 1 : 0);
}

std::optional<Bytes> TcpClient::expect(uint8_t flags, std::chrono::milliseconds limit) {
    auto p = adapter.receive_where(
        [&](const packet::Parsed& p) {
            return p.tcp && p.tcp->destination_port == from.port && p.source == to.ip &&
                   (p.tcp->flags & flags) == flags;
        },
        limit);
    if (!p) return std::nullopt;
    const auto parsed = packet::parse(*p);
    const auto& t = *parsed->tcp;
    // ack is set from this segment, not added to it: seq 5000 with 100 bytes and a FIN gives 5101.
    // A SYN is not counted, so connect sets ack itself.
    ack = t.seq + static_cast<uint32_t>(t.payload_length) + ((t.flags & packet::kTcpFin) ? 1 : 0);
    return p;
}

}  // namespace qmtest
