// Discovery against real interfaces, inside a namespace of the test's own.
#include <gtest/gtest.h>

#include "common/addr.hpp"
#include "net/discover.hpp"
#include "rig/rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;

// Adds four veth pairs to the client namespace, each with its peer in the world namespace, then
// runs the inner test as a separate process inside the client namespace.
TEST(DiscoveryNs, RealEnumeratorInANamespace) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    auto c = rig.client(), w = rig.world();
    // An IPv6-only tethered phone, the program's adapter under its own name
    // and under another name, and an Ethernet port without a cable.
    rig.must(c, "ip link add usb0 type veth peer name up2 netns " + w);
    // usb0 gets an IPv4 address but only an IPv6 default route, so the inner test expects no IPv4
    // address for it.
    rig.must(c, "ip addr add 172.20.0.2/24 dev usb0 && ip -6 addr add 2001:db8:30::2/64 dev usb0 nodad");
    rig.must(w, "ip -6 addr add 2001:db8:30::1/64 dev up2 nodad && ip link set up2 up");
    rig.must(c, "ip link set usb0 up && ip -6 route add default via 2001:db8:30::1 dev usb0 metric 300");
    // This veth is never given addresses or brought up.
    rig.must(c, "ip link add QuillMarrow type veth peer name up3 netns " + w);
    rig.must(c, "ip link add tap7 type veth peer name up4 netns " + w);
    rig.must(c, "ip addr add 10.77.0.1/24 dev tap7 && ip link set tap7 up");
    rig.must(w, "ip link set up4 up");
    // The route sends half of IPv4 through tap7, yet the inner test still expects eth0 as the
    // default link.
    rig.must(c, "ip route add 0.0.0.0/1 via 10.77.0.2 dev tap7");
    // enp9s0 is never brought up, which stands for the port without a cable.
    rig.must(c, "ip link add enp9s0 type veth peer name up5 netns " + w);

    auto r = rig.run_test(c, "DiscoveryNsInner.DISABLED_Expectations");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(DiscoveryNsInner, DISABLED_Expectations) {
    // The udev root is an empty temporary directory, so the kinds expected below come out with no
    // udev records at all.
    qmtest::TempDir empty_udev;
    sys::linux::SysRoots roots;
    roots.udev = empty_udev.path();
    // Both sources read the same roots: one gives the discovered links, the other the default
    // interface.
    net::Links links(net::Links::Source{
        [&] { return net::links::discover(sys::linux::enumerate(roots), roots); },
        [&] { return sys::linux::default_interface(roots); },
    });
    links.refresh();

    std::vector<std::string> ids;
    for (const auto& l : links.all()) ids.push_back(l->id());
    // The list is exact and ordered: QuillMarrow, tap7 and enp9s0 must not appear.
    ASSERT_EQ(ids, (std::vector<std::string>{"eth0", "wlan0", "usb0"}));

    auto eth0 = links.get("eth0")->info();
    EXPECT_EQ(eth0.kind, "ethernet");
    EXPECT_EQ(to_text(eth0.ipv4.value()), "192.168.10.2");
    EXPECT_EQ(to_text(eth0.ipv6.value()), "2001:db8:10::2");
    EXPECT_EQ(eth0.gateway.value_or(""), "192.168.10.1");
    EXPECT_TRUE(eth0.online);
    EXPECT_EQ(eth0.name, "eth0");
    EXPECT_EQ(eth0.description, "");

    auto wlan0 = links.get("wlan0")->info();
    EXPECT_EQ(wlan0.kind, "wifi");
    EXPECT_EQ(to_text(wlan0.ipv4.value()), "192.168.20.2");
    EXPECT_EQ(wlan0.gateway.value_or(""), "192.168.20.1");
    EXPECT_TRUE(wlan0.online);

    auto usb0 = links.get("usb0")->info();
    EXPECT_EQ(usb0.kind, "phone");
    EXPECT_FALSE(usb0.ipv4);  // no IPv4 gateway
    EXPECT_EQ(to_text(usb0.ipv6.value()), "2001:db8:30::2");
    EXPECT_EQ(usb0.gateway.value_or(""), "2001:db8:30::1");
    EXPECT_TRUE(usb0.online);

    ASSERT_TRUE(links.default_link());
    EXPECT_EQ(links.default_link()->id(), "eth0");
    EXPECT_NE(eth0.index, wlan0.index);
}

}  // namespace
