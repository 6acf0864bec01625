// The adapter, its capture routes and the clean-up of a leftover adapter,
// against the kernel inside a network namespace of the test's own. Netlink and
// the TUN device act on the namespace of the calling process, so the checks
// run as inner tests inside it and set up what they need with `ip`.
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "engine/adapter.hpp"
#include "engine/capture.hpp"
#include "engine/identity.hpp"
#include "rig/rig.hpp"
#include "support/log_records.hpp"
#include "support/tun_holder.hpp"

namespace {

using namespace qm;
using sys::linux::Route;

TEST(CaptureNs, AdapterRoutesAndCleanUp) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    auto r = rig.run_test(rig.client(), "CaptureNsInner.DISABLED_*:CleanUpNsInner.DISABLED_*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 8 tests."), std::string::npos) << r.out;
}

std::string ip(const std::string& args) { return qmtest::sh("ip " + args).out; }
bool shows(const std::string& args, const std::string& what) { return ip(args).find(what) != std::string::npos; }

// Every capture route through the device, as `ip` lists them.
std::vector<std::string> capture_routes_via(const std::string& dev) {
    std::vector<std::string> out;
    for (const char* r : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
        std::string family = std::string(r).find(':') != std::string::npos ? "-6 " : "";
        if (shows(family + "route show " + r, "dev " + dev)) out.push_back(r);
    }
    return out;
}

const std::vector<std::string> kAll = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

TEST(CaptureNsInner, DISABLED_TheAdapterComesUpWithItsAddressAndMtu) {
    auto dev = engine::create_adapter();
    ASSERT_TRUE(dev.ok()) << dev.error().text;
    EXPECT_EQ(dev->name(), "QuillMarrow");
    auto index = dev->index();
    ASSERT_TRUE(index.ok()) << index.error().text;
    EXPECT_EQ(*index, ::if_nametoindex("QuillMarrow"));

    auto link = ip("link show dev QuillMarrow");
    EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_TRUE(shows("-4 addr show dev QuillMarrow", "inet 10.77.0.1/24")) << ip("addr show dev QuillMarrow");

    // The name is taken while the device is open: the error carries the
    // device layer's text under kind other.
    auto second = engine::create_adapter();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, ErrorKind::Other);
    EXPECT_EQ(second.error().text.rfind("creating the TUN device failed: ", 0), 0u) << second.error().text;

    dev->close();
    EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u) << "closing removes the interface";
}

TEST(CaptureNsInner, DISABLED_CaptureRoutesComeAndGoWithTheirGuards) {
    auto dev = engine::create_adapter();
    ASSERT_TRUE(dev.ok()) << dev.error().text;
    auto index = dev->index().value();
    {
        auto guards = engine::add_capture(index);
        ASSERT_TRUE(guards.ok()) << guards.error().text;
        ASSERT_EQ(guards->size(), 4u);
        // The adapter's IPv6 address takes answers the moment flows come in.
        EXPECT_EQ(ip("-6 route get fd77:6d70::1").rfind("local ", 0), 0u) << ip("-6 route get fd77:6d70::1");
        std::vector<std::string> order;
        for (const auto& g : *guards) {
            EXPECT_EQ(g.index(), index);
            order.push_back(to_text(g.dest()) + "/" + std::to_string(g.prefix()));
        }
        EXPECT_EQ(order, kAll);
        EXPECT_TRUE(shows("-6 addr show dev QuillMarrow", "inet6 fd77:6d70::1/64")) << ip("-6 addr show dev QuillMarrow");
        EXPECT_EQ(capture_routes_via("QuillMarrow"), kAll);

        // A second capture over routes that are already there counts them as
        // added; its guards delete them like their own.
        auto again = engine::add_capture(index);
        ASSERT_TRUE(again.ok()) << again.error().text;
        again->clear();
        EXPECT_TRUE(capture_routes_via("QuillMarrow").empty());
    }
    EXPECT_TRUE(capture_routes_via("QuillMarrow").empty());
    EXPECT_TRUE(shows("-6 addr show dev QuillMarrow", "inet6 fd77:6d70::1/64")) << "the address stays with the adapter";
}

TEST(CaptureNsInner, DISABLED_AFailedRouteTakesTheEarlierOnesAlong) {
    auto dev = engine::create_adapter();
    ASSERT_TRUE(dev.ok()) << dev.error().text;
    auto index = dev->index().value();

    // Just before the third route the adapter loses IPv6, so the kernel
    // refuses ::/1 through it.
    std::vector<std::string> asked;
    std::vector<std::string> present_at_third;
    auto result = engine::add_capture(index, [&](uint32_t i, const IpAddr& dest, uint8_t prefix) {
        asked.push_back(to_text(dest) + "/" + std::to_string(prefix));
        if (asked.size() == 3) {
            present_at_third = capture_routes_via("QuillMarrow");
            std::ofstream("/proc/sys/net/ipv6/conf/QuillMarrow/disable_ipv6") << "1\n";
        }
        return Route::add(i, dest, prefix);
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "adding a route failed: Permission denied (os error 13)");
    EXPECT_EQ(result.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(asked, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1"})) << "the fourth is not tried";
    EXPECT_EQ(present_at_third, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_TRUE(capture_routes_via("QuillMarrow").empty()) << ip("route show dev QuillMarrow");

    // The address step fails first: its error comes back and no route is tried.
    asked.clear();
    auto missing = engine::add_capture(0x7ffffff0, [&](uint32_t i, const IpAddr& dest, uint8_t prefix) {
        asked.push_back(to_text(dest));
        return Route::add(i, dest, prefix);
    });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "adding an address failed: No such device (os error 19)");
    EXPECT_TRUE(asked.empty());
}

// Runs the clean-up with a sink installed and returns what it logged.
std::vector<std::string> clean_up() {
    qmtest::LogRecords records;
    EXPECT_TRUE(engine::clean_up_stale().ok());
    return records.lines();
}

std::string record(const char* route) {
    return std::string("INFO quillmarrow_lib::engine removed stale route ") + route;
}

void leftover(const std::string& name, const std::vector<std::string>& routes) {
    ASSERT_EQ(qmtest::sh("ip link del " + name + " 2>/dev/null; ip tuntap add mode tun name " + name +
                         " && ip link set " + name + " up")
                  .status,
              0);
    for (const auto& r : routes) {
        std::string family = r.find(':') != std::string::npos ? "-6 " : "";
        auto add = qmtest::sh("ip " + family + "route add " + r + " dev " + name + " proto static");
        ASSERT_EQ(add.status, 0) << r << ": " << add.out;
    }
}

TEST(CleanUpNsInner, DISABLED_ALeftoverAdapterLosesItsCaptureRoutes) {
    leftover("QuillMarrow", kAll);
    ASSERT_EQ(qmtest::sh("ip addr add 10.77.0.1/24 dev QuillMarrow && ip route add 198.51.100.0/24 dev QuillMarrow")
                  .status,
              0);
    EXPECT_EQ(clean_up(), (std::vector<std::string>{record("0.0.0.0/1"), record("128.0.0.0/1"), record("::/1"),
                                                    record("8000::/1")}));
    EXPECT_TRUE(capture_routes_via("QuillMarrow").empty());
    // The interface, its address and its other routes are left as they are.
    EXPECT_TRUE(shows("-4 addr show dev QuillMarrow", "inet 10.77.0.1/24"));
    EXPECT_TRUE(shows("route show 198.51.100.0/24", "dev QuillMarrow"));

    // Nothing left to remove: four refusals, no record.
    EXPECT_TRUE(clean_up().empty());
    qmtest::sh("ip link del QuillMarrow");
}

TEST(CleanUpNsInner, DISABLED_TheAdaptersAddressUnderAnotherName) {
    leftover("tun7", {"128.0.0.0/1", "8000::/1"});
    ASSERT_EQ(qmtest::sh("ip addr add 10.77.0.1/24 dev tun7").status, 0);
    EXPECT_EQ(clean_up(), (std::vector<std::string>{record("128.0.0.0/1"), record("8000::/1")}));
    EXPECT_TRUE(capture_routes_via("tun7").empty());
    qmtest::sh("ip link del tun7");
}

TEST(CleanUpNsInner, DISABLED_NoLeftoverAdapterNoChange) {
    // Routes of the same shape through a real uplink and an unrelated TUN device.
    leftover("tun8", {"0.0.0.0/1"});
    ASSERT_EQ(qmtest::sh("ip route add 128.0.0.0/1 via 192.168.10.1 dev eth0").status, 0);
    EXPECT_TRUE(clean_up().empty());
    EXPECT_EQ(capture_routes_via("tun8"), (std::vector<std::string>{"0.0.0.0/1"}));
    EXPECT_EQ(capture_routes_via("eth0"), (std::vector<std::string>{"128.0.0.0/1"}));
    qmtest::sh("ip link del tun8; ip route del 128.0.0.0/1");
}

// An adapter that a process holds belongs to an instance that runs (another
// user's, another session's): its routes carry that instance's traffic. The
// clean-up touches nothing and says so, and a start does not take the name.
TEST(CleanUpNsInner, DISABLED_AHeldAdapterIsLeftToItsInstance) {
    struct Case {
        const char* what;
        bool persistent;
        bool multi_queue;
    } cases[] = {
        {"made by its holder", false, true},
        {"persistent, joined by a holder", true, true},
        {"persistent with one queue, joined by a holder", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.persistent) {
            ASSERT_EQ(qmtest::sh(std::string("ip tuntap add mode tun ") + (c.multi_queue ? "multi_queue " : "") +
                                 "name QuillMarrow")
                          .status,
                      0);
        }
        {
            qmtest::TunHolder holder("QuillMarrow", c.multi_queue);
            ASSERT_EQ(holder.error(), 0);
            ASSERT_EQ(qmtest::sh("ip link set QuillMarrow up").status, 0);
            for (const auto& r : kAll) {
                std::string family = r.find(':') != std::string::npos ? "-6 " : "";
                ASSERT_EQ(qmtest::sh("ip " + family + "route add " + r + " dev QuillMarrow proto static").status, 0);
            }

            qmtest::LogRecords records;
            auto cleaned = engine::clean_up_stale();
            ASSERT_FALSE(cleaned.ok());
            EXPECT_EQ(cleaned.error().text, "another instance of QuillMarrow is running here: its adapter "
                                            "\"QuillMarrow\" is held by another process");
            EXPECT_EQ(capture_routes_via("QuillMarrow"), kAll);

            engine::free_adapter_name();
            auto second = engine::create_adapter();
            ASSERT_FALSE(second.ok());
            EXPECT_EQ(second.error().text,
                      "creating the TUN device failed: the interface \"QuillMarrow\" is held by another process "
                      "(os error 16)");
            EXPECT_EQ(capture_routes_via("QuillMarrow"), kAll);
            EXPECT_TRUE(records.lines().empty());
        }
        qmtest::sh("ip link del QuillMarrow 2>/dev/null");
        ASSERT_EQ(::if_nametoindex("QuillMarrow"), 0u);
    }
}

// A persistent device under the adapter's name that nobody holds (left by a
// tool, or made by hand) is removed before a start, whichever way it was
// made; an interface of another kind under the name is not.
TEST(CleanUpNsInner, DISABLED_AStartFreesTheNameFromALeftoverDevice) {
    for (bool multi_queue : {false, true}) {
        SCOPED_TRACE(multi_queue ? "several queues" : "one queue");
        ASSERT_EQ(qmtest::sh(std::string("ip tuntap add mode tun ") + (multi_queue ? "multi_queue " : "") +
                             "name QuillMarrow && ip link set QuillMarrow up")
                      .status,
                  0);
        qmtest::LogRecords records;
        ASSERT_TRUE(engine::clean_up_stale().ok());
        engine::free_adapter_name();
        EXPECT_EQ(records.lines(),
                  std::vector<std::string>{"DEBUG quillmarrow_lib::engine removed the leftover adapter QuillMarrow"});
        EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u);

        auto dev = engine::create_adapter();
        ASSERT_TRUE(dev.ok()) << dev.error().text;
        dev->close();
        EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u);
    }

    ASSERT_EQ(qmtest::sh("ip link add QuillMarrow type veth peer name qmpeer0").status, 0);
    engine::free_adapter_name();
    auto dev = engine::create_adapter();
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().text,
              "creating the TUN device failed: an interface named \"QuillMarrow\" already exists (os error 16)");
    qmtest::sh("ip link del QuillMarrow");
}

}  // namespace
