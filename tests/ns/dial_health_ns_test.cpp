// Pinned sockets and health probes against the test network: a client
// namespace with two uplinks and a world namespace holding the probe
// addresses and test servers.
#include <gtest/gtest.h>

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include "net/dial.hpp"
#include "net/discover.hpp"
#include "net/health.hpp"
#include "rig/rig.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using asio::awaitable;

std::shared_ptr<net::Links> real_links() {
    auto links = std::make_shared<net::Links>();
    links->refresh();
    return links;
}

// What the server saw as our address.
awaitable<std::string> peer_seen(asio::ip::tcp::socket& s) {
    asio::streambuf buf;
    co_await asio::async_read_until(s, buf, '\n', asio::use_awaitable);
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + buf.size() - 1);
    co_return line;
}

TEST(DialNs, PinnedSockets) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    rig.start_servers();
    // Everything not local goes through eth0, as the capture routes would send it elsewhere.
    rig.must(rig.client(), "ip route add 0.0.0.0/1 via 192.168.10.1 dev eth0 && ip route add 128.0.0.0/1 via 192.168.10.1 dev eth0");
    rig.must(rig.world(), "ip route add blackhole 198.51.100.0/24");
    auto r = rig.run_test(rig.client(), "DialNsInner.DISABLED_PinnedSockets");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(DialNsInner, DISABLED_PinnedSockets) {
    auto links = real_links();
    auto wlan0 = links->get("wlan0")->info();
    auto eth0 = links->get("eth0")->info();
    qmtest::run([&]() -> awaitable<void> {
        // Leaves by its own device and address although the table says eth0.
        for (const char* dest : {"203.0.113.10:443", "[2001:db8:f00::10]:443"}) {
            auto c = co_await net::dial::tcp(wlan0, *parse_socket_addr(dest), 3s);
            EXPECT_TRUE(c.ok()) << dest << ": " << (c ? "" : c.error().text);
            if (!c) continue;
            auto local = c->local_endpoint();
            EXPECT_NE(local.port(), 0);
            EXPECT_EQ(co_await peer_seen(*c), to_text(local.address()));
            EXPECT_TRUE(local.address() == IpAddr(*wlan0.ipv4) || local.address() == IpAddr(*wlan0.ipv6));
        }

        // Refused at once.
        auto t0 = rt::SteadyClock::now();
        auto refused = co_await net::dial::tcp(eth0, *parse_socket_addr("203.0.113.10:1"), 5s);
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);
            EXPECT_EQ(refused.error().text, "Connection refused (os error 111)");
        }
        EXPECT_LT(rt::SteadyClock::now() - t0, 1s);

        // Timed out after the time-out, not before.
        t0 = rt::SteadyClock::now();
        auto silent = co_await net::dial::tcp(eth0, *parse_socket_addr("198.51.100.7:443"), 1500ms);
        auto waited = rt::SteadyClock::now() - t0;
        EXPECT_FALSE(silent.ok());
        if (!silent) {
            EXPECT_EQ(silent.error().kind, ErrorKind::TimedOut);
            EXPECT_EQ(silent.error().text, "connecting to 198.51.100.7:443 through eth0 timed out");
        }
        EXPECT_GE(waited, 1500ms);
        EXPECT_LT(waited, 2500ms);
    });

    // No address of the family: no socket at all.
    auto v4only = eth0;
    v4only.ipv6.reset();
    v4only.name = "Office";
    auto r = net::dial::pinned_socket(v4only, true, SOCK_STREAM, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::AddrNotAvailable);
    EXPECT_EQ(r.error().text, "Office has no IPv6 address");

    // The interface is gone, whether its name was recorded by discovery or
    // has to be looked up from its index.
    EXPECT_EQ(eth0.device, "eth0");
    auto ghost = eth0;
    ghost.index = 4242;
    ghost.device = "ghost4242";
    auto unnamed_ghost = ghost;
    unnamed_ghost.device.clear();
    for (const auto& gone : {ghost, unnamed_ghost}) {
        auto g = net::dial::pinned_socket(gone, false, SOCK_DGRAM, 0);
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error().kind, ErrorKind::NotFound);
        EXPECT_EQ(g.error().text, "no interface with index 4242");
    }
    // Without a recorded name the device is found from the index.
    auto unnamed = eth0;
    unnamed.device.clear();
    EXPECT_TRUE(net::dial::pinned_socket(unnamed, false, SOCK_DGRAM, 0).ok());
}

TEST(HealthNs, ProbesFollowTheNetwork) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    rig.start_servers();
    // Let policy rules in the world namespace come before its local table, so
    // a test can refuse what arrives on one uplink.
    rig.must(rig.world(), "ip rule add pref 100 lookup local && ip rule del pref 0 && "
                          "ip -6 rule add pref 100 lookup local && ip -6 rule del pref 0");
    qmtest::TempDir dir;
    auto r = rig.run_test(rig.client(), "HealthNsInner.DISABLED_ProbesFollowTheNetwork",
                          {{"QM_WORLD", rig.world()}, {"QM_DIR", dir.path().string()}});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Runs a command in the world namespace from inside the client namespace.
void world(const std::string& cmd) {
    auto r = qmtest::sh("ip netns exec " + std::string(getenv("QM_WORLD")) + " sh -c '" + cmd + "'");
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
}

TEST(HealthNsInner, DISABLED_ProbesFollowTheNetwork) {
    auto links = real_links();
    auto eth0 = links->get("eth0"), wlan0 = links->get("wlan0");
    ASSERT_TRUE(eth0 && wlan0);
    rt::Runtime rt(4);

    // One check per link: both families answer.
    auto [lat, v6] = qmtest::run(rt, net::health::check(eth0));
    EXPECT_TRUE(lat.latency.has_value());
    EXPECT_EQ(v6, net::health::Ipv6Outcome::Yes);

    auto [tx, rx] = rt::watch::channel(rt.executor(), false);
    auto task = rt::spawn(rt.executor(), net::health::run(links, rx));

    auto wait_for = [&](auto cond, const char* what) {
        for (int i = 0; i < 150 && !cond(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(cond()) << what;
    };
    wait_for([&] { return eth0->health().state == net::HealthState::Up && wlan0->health().ipv6_ok; }, "both up");
    EXPECT_TRUE(eth0->health().latency_ms.has_value());
    EXPECT_TRUE(eth0->carries_ipv6());

    // IPv6 refused on eth0's uplink: eth0 stays up for IPv4 only.
    world("ip -6 rule add pref 10 iif up0 prohibit");
    wait_for([&] { return !eth0->health().ipv6_ok; }, "eth0 loses IPv6");
    EXPECT_EQ(eth0->health().state, net::HealthState::Up);
    EXPECT_TRUE(wlan0->health().ipv6_ok);

    // Everything refused on wlan0's uplink: probe and retry fail, down at once.
    world("ip rule add pref 10 iif up1 prohibit && ip -6 rule add pref 10 iif up1 prohibit");
    wait_for([&] { return wlan0->health().state == net::HealthState::Down; }, "wlan0 down");
    auto h = wlan0->health();
    EXPECT_EQ(h.failures, 2u);
    EXPECT_FALSE(h.latency_ms);
    EXPECT_FALSE(wlan0->usable());

    // Back again.
    world("ip rule del pref 10 iif up1 prohibit && ip -6 rule del pref 10 iif up1 prohibit");
    wait_for([&] { return wlan0->health().state == net::HealthState::Up; }, "wlan0 back up");
    EXPECT_EQ(wlan0->health().failures, 0u);

    // Stopping: the task ends after its cycle.
    tx.send(true);
    qmtest::run(rt, [](rt::TaskHandle t) -> awaitable<void> {
        EXPECT_TRUE(co_await rt::with_timeout(10s, t.join()));
    }(task));
}

}  // namespace
