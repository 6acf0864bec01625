// The gate on a real TUN device inside a namespace of the test's own, with no
// link for IPv6: the kernel's own TCP must take the gate's reset as the
// refusal of its connection attempt, and IPv6 datagrams must go nowhere.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "common/addr.hpp"
#include "engine/gate.hpp"
#include "engine/packet.hpp"
#include "net/router.hpp"
#include "rig/rig.hpp"

namespace {

using namespace qm;
using namespace qm::engine;

TEST(GateNs, RefusesIpv6OnARealDevice) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    auto r = rig.run_test(rig.client(), "GateNsInner.DISABLED_*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

sockaddr_in6 v6(const char* ip, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    auto bytes = parse_ip(ip)->to_v6().to_bytes();
    std::memcpy(&a.sin6_addr, bytes.data(), 16);
    return a;
}

TEST(GateNsInner, DISABLED_ResetAndDrop) {
    TunDevice::Config config;
    config.name = "QuillMarrow";
    config.address = parse_ip("10.77.0.1")->to_v4();
    config.netmask = parse_ip("255.255.255.0")->to_v4();
    auto made = TunDevice::create(config);
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_EQ(qmtest::sh("ip -6 addr add fd77:6d70::1/64 dev QuillMarrow nodad && "
                         "ip -6 route add ::/1 dev QuillMarrow && ip -6 route add 8000::/1 dev QuillMarrow && "
                         "ip route add 0.0.0.0/1 dev QuillMarrow")
                  .status,
              0);

    // No links at all: the router has nothing for IPv6.
    auto links = std::make_shared<net::Links>(
        net::Links::Source{[] { return net::Discovered{}; }, [] { return std::nullopt; }});
    links->refresh();
    Gate gate(std::move(made).value(), std::make_shared<net::Router>(links, net::Policy{}));

    UniqueFd tcp(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto site = v6("2606:4700:4700::1111", 443);
    ASSERT_EQ(::connect(tcp.get(), reinterpret_cast<sockaddr*>(&site), sizeof site), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    UniqueFd udp(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto dns = v6("2001:4860:4860::8888", 53);
    ASSERT_EQ(::sendto(udp.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 1);
    UniqueFd udp4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in dns4{};
    dns4.sin_family = AF_INET;
    dns4.sin_port = htons(53);
    dns4.sin_addr.s_addr = htonl(0x08080808);
    ASSERT_EQ(::sendto(udp4.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&dns4), sizeof dns4), 1);

    // Play the stack for up to 3 s: read through the gate until the attempt is refused.
    std::vector<uint8_t> buf(65536);
    bool saw_ipv4 = false;
    int refused = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && refused == 0) {
        pollfd p[2] = {{gate.fd(), POLLIN, 0}, {tcp.get(), POLLOUT, 0}};
        ::poll(p, 2, 100);
        VnetHdr hdr;
        for (int i = 0; i < 100; ++i) {
            auto r = gate.read(buf, hdr);
            ASSERT_TRUE(r) << r.error().text;
            if (!r.value()) break;
            auto parsed = packet::parse(std::span(buf).first(*r.value()));
            ASSERT_TRUE(parsed);
            // Nothing of IPv6 TCP or UDP gets past the gate but router and
            // neighbour chatter of ICMPv6.
            if (parsed->version == 6) {
                EXPECT_EQ(parsed->protocol, packet::kProtoIcmpV6);
            }
            if (parsed->version == 4 && parsed->udp) saw_ipv4 = true;
        }
        if (p[1].revents) {
            socklen_t len = sizeof refused;
            ASSERT_EQ(::getsockopt(tcp.get(), SOL_SOCKET, SO_ERROR, &refused, &len), 0);
        }
    }
    EXPECT_EQ(refused, ECONNREFUSED);
    EXPECT_TRUE(saw_ipv4);
}

}  // namespace
