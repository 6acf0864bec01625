#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "sys/linux/interfaces.hpp"

namespace {

using namespace qm;
using namespace qm::sys::linux;

const char* kRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0114A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
    "ppp0\t00000000\t00000000\t0001\t0\t0\t300\t00000000\t0\t0\t0\n"
    "bad0\t00000000\t0101A8C0\t0203\t0\t0\t1\t00000000\t0\t0\t0\n";

const char* kIpv6Route =
    "20010db8000a00000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 "
    "00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000400 "
    "00000001 00000000 00000003    wlan0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff "
    "00000001 00000000 00200200       lo\n";

TEST(ProcRoutes, DefaultRoutesOfBothFamilies) {
    // Rows come back in file order: eth0, wlan0, then ppp0.
    auto v4 = parse_ipv4_default_routes(kRoute);
    ASSERT_EQ(v4.size(), 3u);  // the rejecting route is left out
    EXPECT_EQ(v4[0].device, "eth0");
    EXPECT_EQ(to_text(v4[0].gateway), "192.168.1.1");
    EXPECT_EQ(v4[0].metric, 100u);
    EXPECT_EQ(v4[1].device, "wlan0");
    EXPECT_EQ(to_text(v4[1].gateway), "192.168.20.1");
    EXPECT_EQ(to_text(v4[2].gateway), "0.0.0.0");  // a device route has no next hop

    auto v6 = parse_ipv6_default_routes(kIpv6Route);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].device, "wlan0");
    EXPECT_EQ(to_text(v6[0].gateway), "fe80::1");
    // The metric field 00000400 is parsed as hex, giving 0x400 rather than 400.
    EXPECT_EQ(v6[0].metric, 0x400u);

    // Empty input and input whose rows do not split into fields both give no routes, not an error.
    EXPECT_TRUE(parse_ipv4_default_routes("").empty());
    EXPECT_TRUE(parse_ipv4_default_routes("header\ngarbage line\n").empty());
}

// SysRoots points the sysfs and procfs reads at a temporary tree, so the files written below stand
// in for the machine's own.
TEST(Annotate, ReadsStateTypeSpeedAndGateways) {
    qmtest::TempDir d;
    SysRoots roots;
    roots.sys = d / "sys";
    roots.proc = d / "proc";
    d.write("proc/net/route", kRoute);
    d.write("proc/net/ipv6_route", kIpv6Route);
    d.write("sys/class/net/eth0/operstate", "up\n");
    d.write("sys/class/net/eth0/type", "1\n");
    // Speed is written in Mbit/s; 1000 here is expected back as 1'000'000'000 in receive_speed.
    d.write("sys/class/net/eth0/speed", "1000\n");
    d.write("sys/class/net/wlan0/operstate", "dormant\n");
    d.write("sys/class/net/wlan0/type", "1\n");
    // The uevent DEVTYPE=wlan is what makes wlan0 Ieee80211 even though its type file says 1, the
    // same as eth0.
    d.write("sys/class/net/wlan0/uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n");
    // A speed of -1 must give no receive speed rather than a wrapped unsigned value.
    d.write("sys/class/net/wlan0/speed", "-1\n");
    d.write("sys/class/net/tun0/operstate", "unknown\n");
    // Type 65534 with no uevent maps to InterfaceType::Other.
    d.write("sys/class/net/tun0/type", "65534\n");

    std::vector<Interface> list(3);
    list[0].name = "eth0";
    list[1].name = "wlan0";
    list[2].name = "tun0";
    annotate(list, roots);

    EXPECT_EQ(list[0].oper_state, OperState::Up);
    EXPECT_EQ(list[0].type, InterfaceType::Ethernet);
    EXPECT_EQ(list[0].receive_speed.value_or(0), 1'000'000'000u);
    ASSERT_TRUE(list[0].gateway);
    ASSERT_EQ(list[0].gateway->ipv4.size(), 1u);
    // eth0's only IPv6 row is a /64 prefix route, so its gateway holds one IPv4 entry and no IPv6
    // one.
    EXPECT_TRUE(list[0].gateway->ipv6.empty());

    // operstate "dormant" has no state of its own and falls into OperState::Other.
    EXPECT_EQ(list[1].oper_state, OperState::Other);
    EXPECT_EQ(list[1].type, InterfaceType::Ieee80211);
    EXPECT_FALSE(list[1].receive_speed);
    ASSERT_TRUE(list[1].gateway);
    EXPECT_EQ(list[1].gateway->ipv6.size(), 1u);

    EXPECT_EQ(list[2].oper_state, OperState::Unknown);
    EXPECT_EQ(list[2].type, InterfaceType::Other);
    // tun0 appears in neither route file, so its gateway stays empty instead of holding two empty
    // lists.
    EXPECT_FALSE(list[2].gateway);
}

TEST(Enumerate, SeesLoopback) {
    auto list = enumerate();
    auto lo = std::find_if(list.begin(), list.end(), [](const Interface& i) { return i.name == "lo"; });
    ASSERT_NE(lo, list.end());
    EXPECT_TRUE(lo->flags & kIffLoopback);
    EXPECT_EQ(lo->index, 1u);
    ASSERT_FALSE(lo->ipv4.empty());
    EXPECT_EQ(to_text(lo->ipv4[0].addr), "127.0.0.1");
    EXPECT_EQ(lo->ipv4[0].prefix, 8);
}

}  // namespace
