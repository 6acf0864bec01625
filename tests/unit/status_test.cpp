/*
 * Unit tests for the status module. percents splits shares between link rows, tooltip picks the
 * summary text, to_json emits the JSON status, and build assembles a Status from a live AppState.
 * Live wires a state to a discovered-interface list and a default index held in its own fields, so
 * tests can set link byte counters, call tick to turn them into rates and read the rows back. The
 * environment lookup passed to build decides can_elevate; no_env reports every variable as unset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/status.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/fake_engine.hpp"
#include "support/interfaces.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/elevation.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using qm::app::status::LinkStatus;
using qm::app::status::Status;
using qm::app::status::build;
using qm::app::status::percents;
using qm::app::status::tooltip;
using qm::app::status::to_json;
using namespace std::chrono_literals;

net::LinkInfo iface(uint32_t index, std::string name, bool online = true) {
    return qmtest::interface_info(index, std::move(name), online);
}

// Only rx_rate and connections are set. An empty connections list leaves every row at 0; otherwise
// it must be at least as long as rx.
std::vector<LinkStatus> rows_of(std::vector<uint64_t> rx, std::vector<uint32_t> connections) {
    std::vector<LinkStatus> rows(rx.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].rx_rate = rx[i];
        rows[i].connections = connections.empty() ? 0 : connections[i];
    }
    return rows;
}

EnvLookup no_env() {
    return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

TEST(StatusPercents, Shares) {
    struct Case {
        std::vector<uint64_t> rx;
        std::vector<uint32_t> connections;
        std::vector<uint8_t> shares;
    };
    // When the rates add up to less than 4096 B/s, connection counts decide the shares; from 4096
    // on, the rates do. Each share is floored and the spare points go to the largest remainders,
    // first row on ties. {0,0} with {1,2} floors 33.3 and 66.7 to 33 and 66, and the .7 remainder
    // wins, giving 33 and 67. Two maximum rates still give 50/50, so the sum must not overflow.
    // All zeros give zeros and no rows give none.
    const Case cases[] = {
        {{6000, 3000, 1000}, {}, {60, 30, 10}},
        {{5000, 5000, 5000}, {}, {34, 33, 33}},    // the first row takes the spare point
        {{1000, 3000}, {1, 3}, {25, 75}},          // 4000 B/s in all: connections decide
        {{4095, 0}, {0, 2}, {0, 100}},             // still connections
        {{4096, 0}, {0, 2}, {100, 0}},             // from 4096 on, the rates
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{9000}, {}, {100}},
        {{4095}, {0}, {0}},
        {{0, 0}, {1, 2}, {33, 67}},                // the larger remainder wins, not the lower row
        {{0, 0, 0}, {1, 1, 1}, {34, 33, 33}},
        {{}, {}, {}},
        {{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()}, {}, {50, 50}},
    };
    for (const auto& c : cases) {
        // The trace names the row count and first rate, since the cases have no names.
        SCOPED_TRACE(::testing::Message() << "case with " << c.rx.size() << " rows, first " << (c.rx.empty() ? 0 : c.rx[0]));
        EXPECT_EQ(percents(rows_of(c.rx, c.connections)), c.shares);
    }
}

TEST(StatusTooltip, Texts) {
    auto row = [](bool present, bool enabled, const char* health) {
        LinkStatus r;
        r.present = present;
        r.enabled = enabled;
        r.health = health;
        return r;
    };
    struct Case {
        bool on;
        std::vector<LinkStatus> rows;
        std::string text;
    };
    // Off always gives the off text. When on, a row counts only if it is present, enabled and not
    // "down"; "unknown" counts. Exactly one counting row gives the "on, 1 network" text, and any
    // other count, zero included, gives "combining N networks".
    const Case cases[] = {
        {false, {row(true, true, "up")}, "QuillMarrow — off"},
        {true, {}, "QuillMarrow — combining 0 networks"},
        {true, {row(true, true, "up"), row(true, true, "down")}, "QuillMarrow — on, 1 network"},
        {true, {row(true, true, "unknown")}, "QuillMarrow — on, 1 network"},
        {true, {row(true, false, "up"), row(false, true, "up")}, "QuillMarrow — combining 0 networks"},
        {true, {row(true, true, "up"), row(true, true, "unknown"), row(true, true, "up")},
         "QuillMarrow — combining 3 networks"},
    };
    for (const auto& c : cases) {
        Status s;
        s.on = c.on;
        s.links = c.rows;
        EXPECT_EQ(tooltip(s), c.text);
    }
}

TEST(StatusJson, KeysInOrderCompactWithNulls) {
    Status s;
    s.on = true;
    s.elevated = true;
    s.can_elevate = true;
    s.ipv6 = true;
    s.rx_rate = 7;
    s.connections = 2;
    s.today_bytes = 99;
    LinkStatus row;
    row.id = "wlan0";
    row.name = "Wi-Fi \"home\"";
    row.kind = "wifi";
    row.address = "192.168.1.5";
    row.health = "up";
    row.latency_ms = 12;
    row.present = true;
    row.weight = 42;
    row.share = 100;
    row.connections = 3;
    s.links.push_back(row);
    s.settings.adaptive = true;
    s.settings.capture_ipv6 = true;
    s.settings.dns = {"8.8.8.8", "2001:db8::1"};
    // Keys come out in a fixed camelCase order and unset optionals such as error, gateway and
    // speedBps are written as null. The quotes inside the name are escaped, and fields left at
    // their defaults are still written.
    EXPECT_EQ(compact(to_json(s)),
              R"({"platform":"linux","version":"1.2.0","on":true,"busy":false,"elevated":true,"canElevate":true,)"
              R"("error":null,"ipv6":true,"rxRate":7,"txRate":0,"connections":2,"todayBytes":99,"links":[)"
              R"({"id":"wlan0","name":"Wi-Fi \"home\"","description":"","kind":"wifi","address":"192.168.1.5",)"
              R"("gateway":null,"speedBps":null,"latencyMs":12,"health":"up","present":true,"isDefault":false,)"
              R"("enabled":true,"weight":42,"rxRate":0,"txRate":0,"share":100,"connections":3}],)"
              R"("settings":{"adaptive":true,"sticky":false,"captureIpv6":true,"dns":["8.8.8.8","2001:db8::1"],)"
              R"("startOnLogin":false,"checkUpdates":false,"hideUnavailable":false}})");
    s.error = "Couldn't turn on: boom";
    s.links.clear();
    // A set error becomes a string, and an empty link list is written as an empty array rather
    // than left out.
    EXPECT_NE(compact(to_json(s)).find(R"("error":"Couldn't turn on: boom","ipv6")"), std::string::npos);
    EXPECT_NE(compact(to_json(s)).find(R"("links":[],"settings")"), std::string::npos);
}

// A state over a scripted list of interfaces and scripted engines.
struct Live {
    qmtest::TempDir dir;
    rt::Runtime rt{4};
    qmtest::FakeEngines engines;
    net::Discovered found;
    std::optional<uint32_t> default_index;
    std::unique_ptr<AppState> state;

    explicit Live(net::Discovered list, std::optional<uint32_t> def = std::nullopt)
        : found(std::move(list)), default_index(def) {
        state = std::make_unique<AppState>(
            rt.executor(), dir.path(), false,
            StateSources{engines.starter(),
                         net::Links::Source{[this] { return found; }, [this] { return default_index; }}});
    }
    // Looks a link up by id in the state's live set, so tests can set its counters directly.
    std::shared_ptr<net::Link> link(const char* id) { return state->links()->get(id); }
    std::vector<std::string> order(const Status& s) {
        std::vector<std::string> ids;
        for (const auto& r : s.links) ids.push_back(r.id);
        return ids;
    }
};

TEST(StatusBuild, RowOrderPutsTheDefaultFirstAndAbsentLinksLast) {
    {
        // usb0 (index 4) is the default and wlan0 is offline. Equal rates give 34/33/33 in eth0,
        // wlan0, usb0 order, so the sorted rows usb0, eth0, wlan0 carry 33, 34, 33.
        Live live({{"eth0", iface(2, "eth0")}, {"wlan0", iface(3, "wlan0", false)}, {"usb0", iface(4, "usb0")}}, 4);
        // Equal rates: the spare point goes to the first row in list order,
        // and the shares travel with their rows when they are sorted.
        for (const char* id : {"eth0", "wlan0", "usb0"}) live.link(id)->rx_bytes = 5000;
        // tick turns the byte counters into the rx rates the shares are built from.
        live.state->links()->tick(net::Clock::now());
        auto s = build(*live.state, no_env());
        EXPECT_EQ(live.order(s), (std::vector<std::string>{"usb0", "eth0", "wlan0"}));
        EXPECT_TRUE(s.links[0].is_default);
        EXPECT_FALSE(s.links[1].is_default);
        EXPECT_EQ(s.links[0].share, 33);
        EXPECT_EQ(s.links[1].share, 34);
        EXPECT_EQ(s.links[2].share, 33);
    }
    {
        // The default link leads even when it is not present; ties keep list order.
        Live live({{"a", iface(2, "a", false)},
                   {"b", iface(3, "b")},
                   {"c", iface(4, "c", false)},
                   {"d", iface(5, "d", false)},
                   {"e", iface(6, "e")}},
                  5);
        // The default d leads although it is offline, then the present b and e, then the absent a
        // and c, each group in list order.
        EXPECT_EQ(live.order(build(*live.state, no_env())), (std::vector<std::string>{"d", "b", "e", "a", "c"}));
    }
    {
        Live live({{"a", iface(2, "a", false)}, {"b", iface(3, "b")}});
        auto s = build(*live.state, no_env());
        // Without a default index no row is marked default; present rows still come before absent
        // ones.
        EXPECT_EQ(live.order(s), (std::vector<std::string>{"b", "a"}));
        EXPECT_FALSE(s.links[0].is_default);
    }
}

TEST(StatusBuild, RowsCarryTheLinkPrefsHealthRatesAndShares) {
    auto both = iface(2, "Ethernet");
    both.ipv4 = parse_ip("192.168.1.2")->to_v4();
    both.ipv6 = parse_ip("2001:db8:0:0:0:0:0:2")->to_v6();
    both.gateway = "192.168.1.1";
    both.speed = 1000000000;
    auto v6 = iface(3, "Wi-Fi");
    v6.kind = "wifi";
    v6.ipv6 = parse_ip("2001:db8::3")->to_v6();
    auto none = iface(4, "Phone");
    // eth0 has IPv4 and IPv6, wlan0 only IPv6, and usb0 no address. With no default index, all
    // three present rows keep this order.
    Live live({{"eth0", both}, {"wlan0", v6}, {"usb0", none}});
    live.state->update_settings([](Settings& s) {
        s.links["wlan0"] = LinkPrefs{false, 42, std::string()};
        s.links["usb0"].label = "My phone";
    });

    auto eth0 = live.link("eth0"), wlan0 = live.link("wlan0"), usb0 = live.link("usb0");
    // One success makes eth0 "up" with a 25 ms latency; two failures make wlan0 "down" with no
    // latency.
    eth0->record_success(25);
    wlan0->record_failure();
    wlan0->record_failure();
    eth0->rx_bytes = 6000;
    eth0->tx_bytes = 500;
    wlan0->rx_bytes = 3000;
    usb0->rx_bytes = 1000;
    // The rx rates 6000, 3000 and 1000 add up to 10000, at least 4096, so the shares are
    // rate-based: 60, 30 and 10.
    live.state->links()->tick(net::Clock::now());
    // The flow counts are set after tick and still appear, so build reads them when it runs. TCP
    // at the 32-bit maximum plus 2 UDP wraps to 1.
    usb0->open_flows[net::kTcp] = std::numeric_limits<uint32_t>::max();
    usb0->open_flows[net::kUdp] = 2;

    auto s = build(*live.state, no_env());
    ASSERT_EQ(s.links.size(), 3u);
    const auto& r0 = s.links[0];
    EXPECT_EQ(r0.id, "eth0");
    EXPECT_EQ(r0.name, "Ethernet");
    EXPECT_EQ(r0.description, "NIC 2");
    // With both families present, the IPv4 address is shown.
    EXPECT_EQ(r0.address, "192.168.1.2");
    EXPECT_EQ(r0.gateway, "192.168.1.1");
    EXPECT_EQ(r0.speed_bps, 1000000000u);
    EXPECT_EQ(r0.latency_ms, 25u);
    EXPECT_EQ(r0.health, "up");
    EXPECT_TRUE(r0.enabled);
    EXPECT_EQ(r0.weight, 5u);
    EXPECT_EQ(r0.rx_rate, 6000u);
    EXPECT_EQ(r0.tx_rate, 500u);
    EXPECT_EQ(r0.share, 60);

    const auto& r1 = s.links[1];
    EXPECT_EQ(r1.name, "");  // an empty label still replaces the name
    EXPECT_EQ(r1.kind, "wifi");
    EXPECT_EQ(r1.address, "2001:db8::3");
    EXPECT_EQ(r1.health, "down");
    EXPECT_EQ(r1.latency_ms, std::nullopt);
    EXPECT_FALSE(r1.enabled);
    EXPECT_EQ(r1.weight, 42u);  // shown as stored
    EXPECT_EQ(r1.share, 30);

    const auto& r2 = s.links[2];
    EXPECT_EQ(r2.name, "My phone");
    EXPECT_EQ(r2.address, std::nullopt);
    EXPECT_EQ(r2.gateway, std::nullopt);
    EXPECT_EQ(r2.connections, 1u);  // 32-bit wrap-around
    EXPECT_EQ(r2.share, 10);

    EXPECT_EQ(s.rx_rate, 10000u);
    EXPECT_EQ(s.tx_rate, 500u);
}

// Checks the same fields while off, while a start is held at its gate, and while on.
TEST(StatusBuild, StateFieldsWhileOffStartingAndOn) {
    Live live({});
    live.state->update_settings([](Settings& s) {
        s.dns = {*parse_ip("9.9.9.9"), *parse_ip("2001:DB8:0::53")};
        s.sticky = true;
        s.capture_ipv6 = true;
        s.hide_unavailable = true;
    });
    live.state->set_start_on_login(true);
    live.state->with_usage([](Usage& u) { u = Usage{LocalDate::today(), 5555}; });

    auto off = build(*live.state, no_env());
    EXPECT_EQ(off.platform, "linux");
    EXPECT_EQ(off.version, "1.2.0");
    EXPECT_FALSE(off.on);
    EXPECT_FALSE(off.ipv6);
    EXPECT_EQ(off.connections, 0u);
    EXPECT_EQ(off.today_bytes, 5555u);
    EXPECT_EQ(off.elevated, sys::linux::elevation::is_elevated());
    EXPECT_TRUE(off.can_elevate);
    EXPECT_TRUE(off.links.empty());
    // DNS addresses are written in canonical form: 2001:DB8:0::53 becomes 2001:db8::53.
    EXPECT_EQ(off.settings.dns, (std::vector<std::string>{"9.9.9.9", "2001:db8::53"}));
    EXPECT_TRUE(off.settings.sticky);
    EXPECT_TRUE(off.settings.start_on_login);
    EXPECT_TRUE(off.settings.hide_unavailable);
    EXPECT_FALSE(off.settings.check_updates);
    EXPECT_EQ(tooltip(off), "QuillMarrow — off");

    // While a start is in progress.
    live.engines.control->start_gate = std::make_shared<rt::Notify>();
    // A captureless coroutine lambda takes the state as a parameter, so the reference lives in the
    // coroutine frame; captures of the temporary lambda would dangle once it is gone.
    auto starting = rt::spawn(live.rt.executor(), [](AppState& st) -> asio::awaitable<void> {
        (void)co_await st.turn_on();
    }(*live.state));
    while (live.engines.control->starts.load() == 0) std::this_thread::sleep_for(2ms);
    auto during = build(*live.state, no_env());
    EXPECT_TRUE(during.busy);
    EXPECT_FALSE(during.on);
    // ipv6 and connections stay off and zero until the engine is actually on.
    EXPECT_FALSE(during.ipv6);
    EXPECT_EQ(during.connections, 0u);
    live.engines.control->start_gate->notify_one();
    while (!starting.is_finished()) std::this_thread::sleep_for(2ms);

    auto flows = live.state->flows();
    ASSERT_TRUE(flows);
    // Two flows opened in the published table are what the connections total of 2 counts.
    flows->open(engine::kProtoTcp, {*parse_ip("10.77.0.1"), 40000}, {*parse_ip("1.1.1.1"), 443});
    flows->open(engine::kProtoUdp, {*parse_ip("10.77.0.1"), 40001}, {*parse_ip("8.8.8.8"), 53});
    auto on = build(*live.state, no_env());
    EXPECT_TRUE(on.on);
    EXPECT_FALSE(on.busy);
    // ipv6 is true only while on with capture_ipv6 set, as the update below shows.
    EXPECT_TRUE(on.ipv6);
    EXPECT_EQ(on.connections, 2u);
    EXPECT_EQ(tooltip(on), "QuillMarrow — combining 0 networks");

    live.state->update_settings([](Settings& s) { s.capture_ipv6 = false; });
    EXPECT_FALSE(build(*live.state, no_env()).ipv6);
    // Stops the engine before the runtime and state are torn down.
    qmtest::run(live.rt, live.state->turn_off(false));
}

TEST(StatusBuild, ErrorUsageDateAndAppImage) {
    Live live({});
    qmtest::FakeEngines::Control& c = *live.engines.control;
    // A failed start leaves its prefixed message as the error that build reports.
    c.fail = Error(ErrorKind::Other, "boom");
    EXPECT_FALSE(qmtest::run(live.rt, live.state->turn_on()).ok());
    live.state->with_usage([](Usage& u) { u = Usage{LocalDate{2001, 2, 3}, 777}; });

    auto appimage = [](const std::string& name) -> std::optional<std::string> {
        // The lookup reports APPIMAGE as set to an empty string; being set is enough to make
        // can_elevate false.
        if (name == "APPIMAGE") return std::string();
        return std::nullopt;
    };
    auto s = build(*live.state, appimage);
    EXPECT_EQ(s.error, "Couldn't turn on: boom");
    // The usage record is dated another day, so today's bytes read 0.
    EXPECT_EQ(s.today_bytes, 0u);  // the record belongs to another day
    EXPECT_FALSE(s.can_elevate);   // set, even to the empty text
}

}  // namespace
