// The device layer over a descriptor that is not a TUN device; creating a
// real device is tested inside a namespace (tests/ns/tun_device_ns_test.cpp).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "engine/tun_device.hpp"

namespace {

using namespace qm;
using namespace qm::engine;

TEST(TunDevice, ReadsAndWritesWholePacketsBehindTheHeader) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd peer(sv[1]);
    auto dev = TunDevice::adopt(UniqueFd(sv[0]), "fake0");
    EXPECT_EQ(dev.name(), "fake0");
    std::vector<uint8_t> buf(100);
    VnetHdr hdr;

    auto none = dev.read(buf, hdr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::WouldBlock);

    // The header's fields keep their places both ways.
    VnetHdr out;
    out.flags = VnetHdr::kNeedsCsum;
    out.gso_type = VnetHdr::kGsoTcpV4;
    out.hdr_len = 54;
    out.gso_size = 1448;
    out.csum_start = 34;
    out.csum_offset = 16;
    std::vector<uint8_t> packet = {0x45, 1, 2, 3, 4, 5};
    ASSERT_TRUE(dev.write(packet, out));
    uint8_t raw[64];
    ASSERT_EQ(::recv(peer.get(), raw, sizeof raw, 0), 16);
    ASSERT_EQ(::send(peer.get(), raw, 16, 0), 16);
    auto got = dev.read(buf, hdr);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, packet.size());
    EXPECT_EQ(std::memcmp(&hdr, &out, sizeof hdr), 0);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buf.begin()));

    // Less than a header is invalid data.
    ASSERT_EQ(::send(peer.get(), raw, 9, 0), 9);
    got = dev.read(buf, hdr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);

    // Not a TUN device: no interface index.
    auto index = dev.index();
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().text.rfind("reading the interface index failed: ", 0), 0u) << index.error().text;

    dev.close();
    EXPECT_FALSE(dev);
    EXPECT_FALSE(dev.index());
}

TEST(TunDevice, NameTooLongFailsBeforeTouchingAnything) {
    TunDevice::Config config;
    config.name = "QuillMarrowTooLong";
    auto r = TunDevice::create(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().text, "creating the TUN device failed: the name \"QuillMarrowTooLong\" is longer than 15 bytes");
}

}  // namespace
