// Routes and addresses against the kernel, on a TUN device inside a network
// namespace of the test's own. Netlink sockets talk to the namespace of the
// calling process, so the checks run as an inner test inside it.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "rig/rig.hpp"
#include "sys/linux/routes.hpp"

namespace {

using namespace qm;
using qm::sys::linux::Route;
namespace routes = qm::sys::linux::routes;

// Parses a literal the tests spell out and uses the result without a check, so only text that is
// known to parse belongs here.
IpAddr ip(const char* text) { return *parse_ip(text); }

// Creates qmtun0 in the client namespace and brings it up. It then runs the five inner tests
// there, where their netlink sockets reach that namespace, and expects all five to pass.
TEST(RoutesNs, KernelChangesOnATun) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    auto c = rig.client();
    rig.must(c, "ip tuntap add mode tun name qmtun0 && ip link set qmtun0 up");
    auto r = rig.run_test(c, "RoutesNsInner.DISABLED_*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 5 tests."), std::string::npos) << r.out;
}

// if_nametoindex gives 0 when no interface has the name, so each inner test asserts a nonzero
// index before using it.
uint32_t tun_index() { return ::if_nametoindex("qmtun0"); }

// What `ip` shows, for checking what the kernel holds.
std::string show(const std::string& what) { return qmtest::sh("ip " + what).out; }

TEST(RoutesNsInner, DISABLED_GuardsOfOneRoute) {
    auto idx = tun_index();
    ASSERT_NE(idx, 0u);
    // Already there before the program asks for it, as an earlier run leaves it
    // (the kernel matches deletions on the static protocol).
    ASSERT_EQ(qmtest::sh("ip route add 0.0.0.0/1 dev qmtun0 proto static").status, 0);

    // Both guards cover the route the shell added just before. The checks that follow show that it
    // stays in the kernel while both guards live.
    std::optional<Route> first, second;
    {
        auto a = Route::add(idx, ip("0.0.0.0"), 1);
        ASSERT_TRUE(a.ok()) << a.error().text;
        first.emplace(std::move(a).value());
        auto b = Route::add(idx, ip("0.0.0.0"), 1);
        ASSERT_TRUE(b.ok()) << b.error().text;
        second.emplace(std::move(b).value());
    }
    EXPECT_EQ(second->index(), idx);
    EXPECT_EQ(second->prefix(), 1);
    EXPECT_EQ(to_text(second->dest()), "0.0.0.0");
    EXPECT_NE(show("route show 0.0.0.0/1").find("dev qmtun0"), std::string::npos);

    // Dropping the first guard deletes the route from the kernel, although the second guard still
    // covers it and the shell made it first.
    first.reset();
    EXPECT_EQ(show("route show 0.0.0.0/1"), "");
    second.reset();  // the route is gone already: nothing to report
    EXPECT_EQ(show("route show 0.0.0.0/1"), "");

    // A guard made by the program itself shows the fields it asked for.
    {
        // Here the guard made the route itself. Leaving the block drops g, and the check after it
        // finds the route gone.
        auto g = Route::add(idx, ip("128.0.0.0"), 1);
        ASSERT_TRUE(g.ok()) << g.error().text;
        auto line = show("route show 128.0.0.0/1");
        EXPECT_NE(line.find("128.0.0.0/1 dev qmtun0 proto static scope link"), std::string::npos) << line;
    }
    EXPECT_EQ(show("route show 128.0.0.0/1"), "");
}

TEST(RoutesNsInner, DISABLED_DeletingAMissingRoute) {
    auto idx = tun_index();
    ASSERT_NE(idx, 0u);
    // One IPv4 and one IPv6 destination, with prefixes 24 and 48 that no route here holds. The
    // kernel answers ESRCH, the wrapper reports NotFound, and remove_stale returns false because
    // nothing was removed.
    for (const char* dest : {"203.0.113.0", "2001:db8:f00::"}) {
        uint8_t prefix = parse_ip(dest)->is_v4() ? 24 : 48;
        auto r = routes::delete_route(idx, ip(dest), prefix);
        ASSERT_FALSE(r.ok()) << dest;
        EXPECT_EQ(r.error().os_code, ESRCH) << dest << ": " << r.error().text;
        EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << dest;
        EXPECT_FALSE(Route::remove_stale(idx, ip(dest), prefix)) << dest;
    }
    // A leftover route of an earlier run is removed.
    ASSERT_EQ(qmtest::sh("ip -6 route add 8000::/1 dev qmtun0 proto static").status, 0);
    // remove_stale returns true when it did delete a route, here the one the shell just added with
    // the static protocol.
    EXPECT_TRUE(Route::remove_stale(idx, ip("8000::"), 1));
    EXPECT_EQ(show("-6 route show 8000::/1"), "");
}

TEST(RoutesNsInner, DISABLED_AddressesAddedTwice) {
    auto idx = tun_index();
    ASSERT_NE(idx, 0u);
    // Two passes over the same addresses: the second checks that adding an address the device
    // already holds still reports success.
    for (int i = 0; i < 2; ++i) {
        auto v6 = routes::add_unicast_address(idx, ip("fd77:6d70::1"), 64);
        EXPECT_TRUE(v6.ok()) << v6.error().text;
        auto v4 = routes::add_unicast_address(idx, ip("10.77.0.1"), 24);
        EXPECT_TRUE(v4.ok()) << v4.error().text;
    }
    auto addrs = show("addr show dev qmtun0");
    EXPECT_NE(addrs.find("inet6 fd77:6d70::1/64"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("inet 10.77.0.1/24"), std::string::npos) << addrs;
}

TEST(RoutesNsInner, DISABLED_CaptureRoutesComeAndGo) {
    auto idx = tun_index();
    ASSERT_NE(idx, 0u);
    {
        // The two /1 halves of the IPv4 space and the two of the IPv6 space. The vector owns all
        // four guards, so leaving the block removes every route, as the checks after it show.
        std::vector<Route> capture;
        for (const char* dest : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
            auto r = Route::add(idx, ip(dest), 1);
            ASSERT_TRUE(r.ok()) << dest << ": " << r.error().text;
            capture.push_back(std::move(r).value());
        }
        auto v4 = show("route show dev qmtun0"), v6 = show("-6 route show dev qmtun0");
        EXPECT_NE(v4.find("0.0.0.0/1"), std::string::npos) << v4;
        EXPECT_NE(v4.find("128.0.0.0/1"), std::string::npos) << v4;
        EXPECT_NE(v6.find("::/1"), std::string::npos) << v6;
        EXPECT_NE(v6.find("8000::/1"), std::string::npos) << v6;
    }
    for (const char* dest : {"0.0.0.0/1", "128.0.0.0/1"}) EXPECT_EQ(show(std::string("route show ") + dest), "") << dest;
    for (const char* dest : {"::/1", "8000::/1"}) EXPECT_EQ(show(std::string("-6 route show ") + dest), "") << dest;
}

TEST(RoutesNsInner, DISABLED_KernelRefusalsAreWrapped) {
    // An index taken to name no device, so the kernel refuses with ENODEV. The checks pin the
    // kind, the code and the exact text the wrapper builds around the system's message.
    const uint32_t missing = 0x7ffffff0;
    auto route = Route::add(missing, ip("0.0.0.0"), 1);
    ASSERT_FALSE(route.ok());
    EXPECT_EQ(route.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(route.error().os_code, ENODEV);
    EXPECT_EQ(route.error().text, "adding a route failed: No such device (os error 19)");

    auto addr = routes::add_unicast_address(missing, ip("fd77:6d70::1"), 64);
    ASSERT_FALSE(addr.ok());
    EXPECT_EQ(addr.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(addr.error().os_code, ENODEV);
    EXPECT_EQ(addr.error().text, "adding an address failed: No such device (os error 19)");
}

}  // namespace
