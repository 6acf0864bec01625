/*
 * Tests how the balancer picks a link and how Sticky remembers a link per site for a limited time.
 * Each Candidate is written as id, measured peak, weight and current load, as the case names show.
 * pick is checked in both candidate orders, so its result may depend only on the values. Sticky
 * reads the time through a lambda over a FakeClock, so lifetimes and sweeps are driven by moving
 * that clock.
 */
#include <gtest/gtest.h>

#include "net/balancer.hpp"
#include "net/sticky.hpp"

namespace {

using namespace qm::net;
using balancer::Candidate;
using namespace std::chrono_literals;

// Ties fall first to the greater weighted capacity, then to the bytewise smaller id, where a
// prefix sorts first and bytes above 127 sort high. Weight 0 scores as 1. With adaptive on, peaks
// below the threshold the capacities test shows are ignored.
TEST(Balancer, Pick) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        bool adaptive;
        const char* winner;  // nullptr: none
    } cases[] = {
        {"no candidates", {}, false, nullptr},
        {"load decides", {{"eth0", 0, 5, 0}, {"wlan0", 0, 5, 2}}, false, "eth0"},
        {"weight decides", {{"eth0", 0, 2, 0}, {"wlan0", 0, 3, 0}}, false, "wlan0"},
        {"tie: bytewise smaller id", {{"wlan0", 0, 5, 1}, {"eth0", 0, 5, 1}}, false, "eth0"},
        {"tie: prefix is smaller", {{"eth0a", 0, 5, 0}, {"eth0", 0, 5, 0}}, false, "eth0"},
        {"tie: bytes above 127 are large", {{"\xC3" "a", 0, 5, 0}, {"z", 0, 5, 0}}, false, "z"},
        {"weight 0 scores as 1", {{"a", 0, 0, 0}, {"b", 0, 1, 1}}, false, "a"},
        {"weight 0 equals weight 1", {{"b", 0, 0, 0}, {"a", 0, 1, 0}}, false, "a"},
        {"score tie: greater weighted capacity", {{"a", 0, 2, 1}, {"b", 0, 1, 0}}, false, "a"},
        {"adaptive, peaks below threshold", {{"a", 100000, 5, 0}, {"b", 200000, 5, 1}}, true, "a"},
        {"adaptive, mean 650000", {{"a", 1000000, 5, 3}, {"b", 300000, 5, 0}}, true, "b"},
        {"adaptive, busy measured wins", {{"a", 1000000, 5, 1}, {"b", 300000, 5, 1}}, true, "a"},
        {"adaptive, unmeasured link gets the mean", {{"a", 1000000, 5, 3}, {"b", 300000, 5, 0}, {"c", 0, 5, 1}},
         true, "b"},
        {"adaptive off ignores peaks", {{"a", 9000000, 5, 1}, {"b", 0, 5, 0}}, false, "b"},
    };
    for (const auto& c : cases) {
        auto w = balancer::pick(c.candidates, c.adaptive);
        if (!c.winner) {
            EXPECT_FALSE(w) << c.what;
        } else {
            EXPECT_EQ(w.value_or("<none>"), c.winner) << c.what;
            // The order of the candidates does not matter.
            std::vector<Candidate> rev(c.candidates.rbegin(), c.candidates.rend());
            EXPECT_EQ(balancer::pick(rev, c.adaptive).value_or("<none>"), c.winner) << c.what << " (reversed)";
        }
    }
}

TEST(Balancer, CapacitiesAreTheMeasuredPeaks) {
    std::vector<Candidate> c = {{"a", 262143, 5, 0}, {"b", 262144, 5, 0}, {"c", 0, 5, 0}, {"d", 1000000, 5, 2}};
    // Peaks below 262144, including 0, are dropped; the rest come back as doubles in candidate
    // order.
    EXPECT_EQ(balancer::capacities(c), (std::vector<double>{262144.0, 1000000.0}));
}

struct FakeClock {
    // Starts well after the clock's epoch; tests move now in place, and the lambdas read it by
    // reference.
    Sticky::Clock::time_point now = Sticky::Clock::time_point{} + 100000s;
};

// Set at T, still found at T plus 599.9 s and gone at T plus 600 s, so the lifetime ends at
// exactly 600 s. A lapsed entry still counts in size until overwritten or cleared.
TEST(Sticky, LifetimeIsSixHundredWholeSeconds) {
    FakeClock clock;
    Sticky s([&] { return clock.now; });
    s.set("example.com", "eth0");
    clock.now += 599900ms;
    EXPECT_EQ(s.get("example.com").value_or(""), "eth0");
    EXPECT_FALSE(s.get("other.com"));
    clock.now += 100ms;
    EXPECT_FALSE(s.get("example.com"));
    EXPECT_EQ(s.size(), 1u);  // a lookup never removes
    s.set("example.com", "wlan0");
    EXPECT_EQ(s.get("example.com").value_or(""), "wlan0");
    s.clear();
    EXPECT_EQ(s.size(), 0u);
}

// Sites 0 to 9 are set before the clock moves 600 s, so they have lapsed by the last set. With
// 4096 entries the sweep drops those 10, leaving 4086, and a new site makes 4087; site-4095 is
// already kept, so the count stays 4086; site-0 was swept and is added back, giving 4087. With
// 4095 entries no sweep runs.
TEST(Sticky, SweepsOnlyFromFourThousandNinetySixEntries) {
    struct Case {
        size_t entries, old;
        const char* site;
        size_t after;
    } cases[] = {
        {4095, 10, "new", 4096},          // below the sweep size: nothing removed
        {4096, 10, "new", 4087},          // 4086 kept plus the new one
        {4096, 10, "site-4095", 4086},    // the new site replaces a kept entry
        {4096, 10, "site-0", 4087},       // replaces a lapsed one that the sweep removed first
    };
    for (const auto& c : cases) {
        FakeClock clock;
        Sticky s([&] { return clock.now; });
        for (size_t i = 0; i < c.entries; ++i) {
            if (i == c.old) clock.now += 600s;
            s.set("site-" + std::to_string(i), "eth0");
        }
        s.set(c.site, "wlan0");
        EXPECT_EQ(s.size(), c.after) << c.entries << " " << c.site;
    }
}

}  // namespace
