#include <gtest/gtest.h>

#include "common/addr.hpp"
#include "net/links.hpp"

namespace {

using namespace qm;
using namespace qm::net;
using namespace std::chrono_literals;

LinkInfo info(uint32_t index, const char* ipv4, bool online = true) {
    LinkInfo i;
    i.name = "n" + std::to_string(index);
    i.kind = "ethernet";
    i.index = index;
    if (ipv4) i.ipv4 = parse_ip(ipv4)->to_v4();
    i.online = online;
    return i;
}

// A link list fed from a scripted discovery.
struct Scripted {
    Discovered next;
    std::optional<uint32_t> def;
    Links links{Links::Source{[this] { return next; }, [this] { return def; }}};
};

TEST(LinkHealth, Transitions) {
    Link l("eth0", info(2, "192.168.1.2"));
    EXPECT_TRUE(l.usable());  // unknown counts as usable
    l.record_success(40);
    l.record_failure();
    EXPECT_TRUE(l.usable());
    EXPECT_EQ(l.health().state, HealthState::Up);
    EXPECT_EQ(l.health().latency_ms.value_or(0), 40u);
    EXPECT_EQ(l.health().failures, 1u);
    l.record_failure();
    EXPECT_FALSE(l.usable());
    EXPECT_EQ(l.health().state, HealthState::Down);
    EXPECT_FALSE(l.health().latency_ms);
    l.record_success(12);
    EXPECT_EQ(l.health(), (Health{HealthState::Up, 12, 0, false}));

    Link fresh("eth1", info(3, "192.168.2.2"));
    fresh.record_failure();
    fresh.record_failure();
    EXPECT_EQ(fresh.health().state, HealthState::Down);  // unknown → down on the second failure

    Link offline("eth2", info(4, "192.168.3.2", false));
    EXPECT_FALSE(offline.usable());
}

TEST(LinkHealth, CarriesIpv6NeedsAddressAndProbe) {
    auto i = info(2, nullptr);
    Link no_addr("a", i);
    no_addr.set_ipv6_ok(true);
    EXPECT_FALSE(no_addr.carries_ipv6());
    i.ipv6 = parse_ip("2001:db8::2")->to_v6();
    Link with_addr("b", i);
    EXPECT_FALSE(with_addr.carries_ipv6());
    with_addr.set_ipv6_ok(true);
    EXPECT_TRUE(with_addr.carries_ipv6());
}

TEST(LinksRefresh, MergesInPlace) {
    Scripted s;
    s.next = {{"eth0", info(2, "192.168.1.2")}, {"wlan0", info(3, "192.168.2.2")}};
    s.links.refresh();
    auto all = s.links.all();
    ASSERT_EQ(all.size(), 2u);
    auto eth0 = all[0], wlan0 = all[1];
    eth0->record_success(30);
    eth0->set_ipv6_ok(true);
    wlan0->record_success(50);

    // Unchanged twice: health untouched.
    s.links.refresh();
    s.links.refresh();
    EXPECT_EQ(eth0->health(), (Health{HealthState::Up, 30, 0, true}));

    // New name, kind and speed only: info replaced, health kept.
    auto renamed = info(2, "192.168.1.2");
    renamed.name = "Office";
    renamed.kind = "phone";
    renamed.speed = 1000;
    renamed.index = 12;
    s.next = {{"eth0", renamed}, {"wlan0", info(3, "192.168.2.9")}, {"usb0", info(4, "10.0.0.2")}, {"usb0", info(5, "10.0.0.3")}};
    s.links.refresh();
    EXPECT_EQ(eth0->info(), renamed);
    EXPECT_EQ(eth0->health(), (Health{HealthState::Up, 30, 0, true}));
    // A new address resets health.
    EXPECT_EQ(wlan0->health(), Health{});
    // New interfaces are appended once, in discovery order; the same objects stay.
    all = s.links.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], eth0);
    EXPECT_EQ(all[2]->id(), "usb0");
    EXPECT_EQ(all[2]->info().index, 4u);

    // A vanished interface goes offline and keeps its addresses and health.
    eth0->record_success(31);
    s.next = {{"wlan0", info(3, "192.168.2.9")}};
    s.links.refresh();
    EXPECT_FALSE(eth0->info().online);
    EXPECT_EQ(to_text(*eth0->info().ipv4), "192.168.1.2");
    EXPECT_EQ(eth0->health().latency_ms.value_or(0), 31u);
    EXPECT_EQ(s.links.present().size(), 1u);

    // Returning with the same addresses resets health because online changed.
    s.next = {{"eth0", renamed}};
    s.links.refresh();
    EXPECT_TRUE(eth0->info().online);
    EXPECT_EQ(eth0->health(), Health{});

    // An empty enumeration keeps every link and marks them offline.
    s.next = {};
    s.links.refresh();
    EXPECT_EQ(s.links.all().size(), 3u);
    EXPECT_TRUE(s.links.present().empty());
}

TEST(LinksRefresh, GetIsExact) {
    Scripted s;
    s.next = {{"eth0", info(2, "192.168.1.2")}};
    s.links.refresh();
    EXPECT_TRUE(s.links.get("eth0"));
    EXPECT_FALSE(s.links.get("ETH0"));
    EXPECT_FALSE(s.links.get("eth"));
}

TEST(LinksRefresh, DefaultLink) {
    Scripted s;
    s.next = {{"eth0", info(2, "192.168.1.2")}, {"wlan0", info(3, "192.168.2.2")}};
    s.links.refresh();
    EXPECT_FALSE(s.links.default_link());  // none found yet

    s.def = 3;
    s.links.refresh();
    ASSERT_TRUE(s.links.default_link());
    EXPECT_EQ(s.links.default_link()->id(), "wlan0");

    s.def = 9;  // an interface discovery skips (the program's own adapter): the last one stays
    s.links.refresh();
    EXPECT_EQ(s.links.default_link()->id(), "wlan0");

    s.def.reset();  // no answer
    s.links.refresh();
    EXPECT_EQ(s.links.default_link()->id(), "wlan0");

    s.def = 2;
    s.links.refresh();
    EXPECT_EQ(s.links.default_link()->id(), "eth0");
}

TEST(LinksTick, RatesPeaksAndLoads) {
    Scripted s;
    s.next = {{"eth0", info(2, "192.168.1.2")}};
    s.links.refresh();
    auto l = s.links.all()[0];
    auto busy = l->meter();
    auto quiet = l->meter();
    auto dead = l->meter();
    dead.reset();
    auto t0 = Clock::now();
    EXPECT_EQ(l->new_flows.load(), 3u);

    l->rx_bytes += 36000;
    l->tx_bytes += 500;
    s.links.tick(t0);
    EXPECT_EQ(l->new_flows.load(), 0u);
    EXPECT_EQ(l->active_flows.load(), 2u);  // both live meters are young
    EXPECT_EQ(l->rates().rx_rate, 36000u);
    EXPECT_EQ(l->rates().tx_rate, 500u);
    EXPECT_EQ(l->peak_rx.load(), 36000u);

    // Older than 3 s: only a meter with at least 16384 new bytes is active.
    busy->bytes += 16384;
    quiet->bytes += 16383;
    s.links.tick(t0 + 3s);
    EXPECT_EQ(l->active_flows.load(), 1u);
    EXPECT_EQ(l->rates().rx_rate, 0u);
    EXPECT_EQ(l->peak_rx.load(), 35000u);  // decays by a 36th

    busy->bytes += 100;
    s.links.tick(t0 + 4s);
    EXPECT_EQ(l->active_flows.load(), 0u);

    // A peak below 36 never decays.
    l->peak_rx = 35;
    s.links.tick(t0 + 5s);
    EXPECT_EQ(l->peak_rx.load(), 35u);

    // Counters that went backwards (cannot happen, but must not wrap) give 0.
    l->rx_bytes = 10;
    s.links.tick(t0 + 6s);
    EXPECT_EQ(l->rates().rx_rate, 0u);
    EXPECT_EQ(l->rates().last_rx, 10u);
}

TEST(LinksTick, MeterCreatedAfterTheTickIsYoung) {
    Scripted s;
    s.next = {{"eth0", info(2, "192.168.1.2")}};
    s.links.refresh();
    auto l = s.links.all()[0];
    auto before = Clock::now() - 10s;
    auto m = l->meter();
    s.links.tick(before);  // created later than now: age counts as zero
    EXPECT_EQ(l->active_flows.load(), 1u);
}

}  // namespace
