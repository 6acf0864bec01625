/*
 * Tests the per-tick bookkeeping. It covers the burst detector that decides when memory is handed
 * back, the wrapping byte total over all links, and the Ticks counter run against a real AppState
 * whose interface discovery is a counting lambda. The Fixture builds that state in a temporary
 * directory on a two-worker runtime. Each tick can then be run to completion and its effects read
 * back from the discovery count, the usage file on disk and the state's usage record. Ticks is
 * built after the state and takes the link total at that moment as its starting point, so bytes
 * from before it are never charged to today.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <vector>

#include "app/ticks.hpp"
#include "rt/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/interfaces.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using namespace qm::app;
namespace fs = std::filesystem;

// Names each interface after its index, so iface(2) is "if2", and marks it online unless told
// otherwise.
net::LinkInfo iface(uint32_t index, bool online = true) {
    return qmtest::interface_info(index, "if" + std::to_string(index), online);
}

// A state whose interface discovery is counted and can be changed.
struct Fixture {
    // Declared first and the state last: members are destroyed in reverse order, so the state goes
    // before the runtime and directory it was built on.
    qmtest::TempDir dir;
    rt::Runtime rt{2};
    // The state's constructor discovers once, so this already reads 1 before any tick.
    std::atomic<int> discoveries{0};
    // Whether the usage file existed at each discovery.
    std::vector<bool> usage_file_seen;
    // Returned by value at each discovery, so pushing to it between ticks shows up at the next
    // re-discovery.
    net::Discovered found{{"eth0", iface(2)}, {"wlan0", iface(3)}};
    std::unique_ptr<AppState> state;

    Fixture() {
        state = std::make_unique<AppState>(rt.executor(), dir.path(), false,
                                           StateSources{qmtest::FakeEngines{}.starter(),
                                                        net::Links::Source{[this] {
                                                                               ++discoveries;
                                                                               // Lets the 30th-tick test show that the save happens
                                                                               // before that tick's re-discovery.
                                                                               usage_file_seen.push_back(
                                                                                   fs::exists(dir / "usage.json"));
                                                                               return found;
                                                                           },
                                                                           [] { return std::nullopt; }}});
    }
    // Runs the tick to completion on the fixture's runtime, so its effects can be checked on the
    // next line.
    void tick(Ticks& ticks) { qmtest::run(rt, ticks.tick(*state)); }
    uint64_t usage() {
        return state->with_usage([](const Usage& u) { return u.today_bytes(); });
    }
};

// Each case feeds the open-flow counts one tick at a time and lists the ticks where ended returned
// true. For example, {0, 5000, 5000, 0, 0} ends only at tick 3, the first drop to zero after the
// burst; the zero at tick 4 does not end it again.
TEST(BurstEnd, HandsMemoryBackOnlyAfterABurstHasMostlyClosed) {
    struct Case {
        const char* what;
        std::vector<size_t> open;        // flows open at each tick
        std::vector<size_t> ended_at;    // the ticks that return true
    };
    const std::vector<Case> cases = {
        {"a few flows come and go", {0, 10, 200, 30, 0, 255, 0}, {}},
        {"a burst closing at once", {0, 5000, 5000, 0, 0}, {3}},
        {"a burst closing in steps is followed down", {5000, 4000, 1300, 1250, 900, 312, 100, 0}, {3, 5, 7}},
        {"a quarter left is not enough without the drop", {300, 80, 60}, {}},
        {"a second burst after the first", {2000, 0, 0, 3000, 10}, {1, 4}},
    };
    for (const auto& c : cases) {
        // A fresh detector per case, so no case inherits the peak of the one before.
        app::BurstEnd burst;
        std::vector<size_t> ended_at;
        for (size_t i = 0; i < c.open.size(); ++i) {
            if (burst.ended(c.open[i])) ended_at.push_back(i);
        }
        EXPECT_EQ(ended_at, c.ended_at) << c.what;
    }
}

TEST(TickerTotalBytes, SumsEveryLinkAndWraps) {
    net::Discovered found{{"eth0", iface(2)}, {"wlan0", iface(3)}};
    net::Links links(net::Links::Source{[&] { return found; }, [] { return std::nullopt; }});
    links.refresh();
    EXPECT_EQ(ticker::total_bytes(links), 0u);
    links.get("eth0")->rx_bytes = 100;
    links.get("eth0")->tx_bytes = 20;
    links.get("wlan0")->rx_bytes = 3;
    EXPECT_EQ(ticker::total_bytes(links), 123u);

    // A link whose interface has gone keeps its counters in the total.
    found.pop_back();
    // wlan0 is no longer returned, so refresh marks its link offline but keeps it, and its 3 bytes
    // stay in the total.
    links.refresh();
    EXPECT_FALSE(links.get("wlan0")->info().online);
    EXPECT_EQ(ticker::total_bytes(links), 123u);

    // eth0 gives 120 and wlan0 gives 2^64 - 1; modulo 2^64, that sum is 120 - 1 = 119.
    links.get("wlan0")->rx_bytes = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(ticker::total_bytes(links), 119u);  // 120 + (2^64 - 1)
}

TEST(Ticks, SavesEveryThirtiethAndRediscoversEveryThirdTick) {
    Fixture f;
    ASSERT_EQ(f.discoveries.load(), 1);  // the state's own discovery
    Ticks ticks(*f.state);
    EXPECT_EQ(ticks.count(), 0u);

    f.tick(ticks);
    EXPECT_EQ(ticks.count(), 1u);
    EXPECT_EQ(f.discoveries.load(), 1);
    EXPECT_FALSE(fs::exists(f.dir / "usage.json"));

    // Re-discovery follows every third tick, so after tick n the count is 1 + n/3: tick 3 gives 2
    // and tick 29 gives 10.
    for (uint64_t n = 2; n <= 29; ++n) {
        f.tick(ticks);
        ASSERT_EQ(f.discoveries.load(), 1 + static_cast<int>(n / 3)) << "tick " << n;
    }
    EXPECT_FALSE(fs::exists(f.dir / "usage.json"));

    f.tick(ticks);  // the 30th: saves, then re-discovers
    EXPECT_EQ(ticks.count(), 30u);
    // The first discovery plus ten, one for each third tick up to 30.
    EXPECT_EQ(f.discoveries.load(), 11);
    EXPECT_TRUE(fs::exists(f.dir / "usage.json"));
    EXPECT_TRUE(f.usage_file_seen.back());

    // Re-discovery picks up a new interface.
    f.found.push_back({"usb0", iface(4)});
    // Three more ticks include tick 33, a re-discovery, which adds usb0 to the links.
    for (int i = 0; i < 3; ++i) f.tick(ticks);
    EXPECT_TRUE(f.state->links()->get("usb0"));
}

TEST(Ticks, CountsTheBytesSinceThePreviousTick) {
    Fixture f;
    auto eth0 = f.state->links()->get("eth0");
    auto wlan0 = f.state->links()->get("wlan0");
    eth0->rx_bytes = 1000;  // before the bookkeeping began: not counted
    Ticks ticks(*f.state);
    EXPECT_EQ(ticks.last_total(), 1000u);

    // The total goes from 1000 to 1750, so today is charged 750.
    eth0->rx_bytes += 500;
    wlan0->tx_bytes += 250;
    f.tick(ticks);
    EXPECT_EQ(f.usage(), 750u);
    EXPECT_EQ(ticks.last_total(), 1750u);
    EXPECT_EQ(eth0->rates().rx_rate, 1500u);  // the links' own records advanced too

    // No change since the previous tick, so nothing is added.
    f.tick(ticks);
    EXPECT_EQ(f.usage(), 750u);

    // A total below the previous one counts nothing.
    eth0->rx_bytes = 0;
    f.tick(ticks);
    EXPECT_EQ(f.usage(), 750u);
    wlan0->tx_bytes += 10;
    f.tick(ticks);
    EXPECT_EQ(f.usage(), 760u);

    // A record of another day starts over on today.
    f.state->with_usage([](Usage& u) { u = Usage{LocalDate{2001, 2, 3}, 99999}; });
    // With 99999 recorded on an old date, this tick's 5 new bytes become today's whole count.
    wlan0->tx_bytes += 5;
    f.tick(ticks);
    EXPECT_EQ(f.usage(), 5u);
}

}  // namespace
