// Creating the TUN device against the kernel, inside a network namespace of
// the test's own: the device opens in the namespace of the calling process,
// so the checks run as inner tests inside it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "engine/packet.hpp"
#include "engine/tun_device.hpp"
#include "rig/rig.hpp"

namespace {

using namespace qm;
using namespace qm::engine;

TEST(TunDeviceNs, CreateInANamespace) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    auto r = rig.run_test(rig.client(), "TunDeviceNsInner.DISABLED_*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 3 tests."), std::string::npos) << r.out;
}

TunDevice::Config adapter(const char* name, bool offload = true) {
    TunDevice::Config c;
    c.name = name;
    c.address = parse_ip("10.77.0.1")->to_v4();
    c.netmask = parse_ip("255.255.255.0")->to_v4();
    c.offload = offload;
    return c;
}

std::string show(const std::string& what) { return qmtest::sh("ip " + what).out; }

// Waits up to 2 s for one packet on the device.
Result<size_t> read_one(TunDevice& dev, std::vector<uint8_t>& buf, VnetHdr& hdr) {
    pollfd p{dev.fd(), POLLIN, 0};
    for (int i = 0; i < 20; ++i) {
        if (::poll(&p, 1, 100) > 0) break;
    }
    return dev.read(buf, hdr);
}

UniqueFd udp_socket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    auto bytes = parse_ip(ip)->to_v4().to_bytes();
    std::memcpy(&a.sin_addr, bytes.data(), 4);
    return a;
}

TEST(TunDeviceNsInner, DISABLED_DeviceAsCreated) {
    auto made = TunDevice::create(adapter("QuillMarrow"));
    ASSERT_TRUE(made) << made.error().text;
    TunDevice dev = std::move(made).value();
    EXPECT_EQ(dev.name(), "QuillMarrow");

    auto link = show("-d link show QuillMarrow");
    EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_NE(link.find("qlen 10000"), std::string::npos) << link;
    EXPECT_NE(link.find("tun type tun pi off vnet_hdr on persist off"), std::string::npos) << link;
    auto addr = show("-4 addr show dev QuillMarrow");
    EXPECT_NE(addr.find("inet 10.77.0.1/24"), std::string::npos) << addr;

    auto index = dev.index();
    ASSERT_TRUE(index) << index.error().text;
    EXPECT_EQ(*index, ::if_nametoindex("QuillMarrow"));

    // A second device under the same name while the first is open, with one
    // queue or several: refused, saying what is in the way.
    for (bool multi_queue : {false, true}) {
        auto again = adapter("QuillMarrow");
        again.multi_queue = multi_queue;
        auto twice = TunDevice::create(again);
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().kind, ErrorKind::Other);
        EXPECT_EQ(twice.error().text,
                  "creating the TUN device failed: the interface \"QuillMarrow\" is held by another process "
                  "(os error 16)");
        EXPECT_EQ(twice.error().os_code, EBUSY);
    }

    dev.close();
    EXPECT_NE(qmtest::sh("ip link show QuillMarrow").status, 0);
    EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u);
}

TEST(TunDeviceNsInner, DISABLED_FailureClosesWhatWasOpened) {
    auto c = adapter("qmtun7");
    c.netmask = parse_ip("255.0.255.0")->to_v4();  // not contiguous
    auto r = TunDevice::create(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().text.rfind("setting the netmask failed: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().os_code, 0);
    EXPECT_NE(qmtest::sh("ip link show qmtun7").status, 0);
}

// Packets both ways: what is routed through the device is read back behind a
// virtio header, and what is written to it reaches a socket, so the kernel
// also checks the checksums of the builder.
TEST(TunDeviceNsInner, DISABLED_PacketsBothWays) {
    for (bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "with offloads" : "without offloads");
        auto made = TunDevice::create(adapter("QuillMarrow", offload));
        ASSERT_TRUE(made) << made.error().text;
        TunDevice dev = std::move(made).value();
        ASSERT_EQ(qmtest::sh("ip route replace 198.18.0.0/15 dev QuillMarrow").status, 0);

        auto out = udp_socket();
        auto dest = v4("198.18.0.5", 9);
        const char text[] = "through the adapter";
        ASSERT_EQ(::sendto(out.get(), text, sizeof text, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest),
                  static_cast<ssize_t>(sizeof text));

        std::vector<uint8_t> buf(65536);
        VnetHdr hdr;
        Result<size_t> got = size_t{0};
        std::optional<packet::Parsed> p;
        // Skip anything else the kernel sends on a fresh device.
        for (int i = 0; i < 10; ++i) {
            got = read_one(dev, buf, hdr);
            ASSERT_TRUE(got) << got.error().text;
            p = packet::parse(std::span(buf).first(*got));
            if (p && p->udp && p->udp->destination_port == 9) break;
        }
        ASSERT_TRUE(p && p->udp);
        EXPECT_EQ(to_text(p->destination), "198.18.0.5");
        EXPECT_EQ(to_text(p->source), "10.77.0.1");
        EXPECT_EQ(p->udp->payload_length, sizeof text);
        EXPECT_EQ(hdr.gso_type, VnetHdr::kGsoNone);
        std::span<const uint8_t> seg(buf.data() + 20, *got - 20);
        if (offload) {
            // The checksum is left for the reader to complete.
            EXPECT_EQ(hdr.flags, VnetHdr::kNeedsCsum);
            EXPECT_EQ(hdr.csum_start, 20);
            EXPECT_EQ(hdr.csum_offset, 6);
        } else {
            EXPECT_EQ(hdr.flags, 0);
            EXPECT_EQ(packet::transport_checksum(p->source, p->destination, packet::kProtoUdp, seg), 0);
        }

        // The answer, built here and written behind an empty header.
        auto in = udp_socket();
        auto local = v4("10.77.0.1", 0);
        ASSERT_EQ(::bind(in.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ASSERT_EQ(::getsockname(in.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
        std::vector<uint8_t> answer = {'p', 'o', 'n', 'g'};
        auto reply = packet::udp_datagram(*parse_socket_addr("198.18.0.5:9"),
                                          SocketAddr(p->source, ntohs(bound.sin_port)), answer);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(dev.write(*reply));
        pollfd pf{in.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&pf, 1, 2000), 1);
        char back[16];
        ASSERT_EQ(::recv(in.get(), back, sizeof back, 0), 4);
        EXPECT_EQ(std::string(back, 4), "pong");
    }
}

}  // namespace
