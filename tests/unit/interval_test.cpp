// The tick grid: the first tick at once, later ones never early, missed ones
// back to back after a stall, and a cancelled wait takes no tick.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/interval.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/run.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Interval, KeepsToTheGridAndCatchesUpAfterAStall) {
    rt::Runtime rt(1);
    constexpr auto kPeriod = 200ms;
    std::vector<Clock::time_point> ticks;
    Clock::time_point created, stall_ended;
    qmtest::run(rt, [&]() -> asio::awaitable<void> {
        created = Clock::now();
        rt::Interval interval(co_await asio::this_coro::executor, kPeriod);
        for (int i = 0; i < 3; ++i) {
            co_await interval.tick();
            ticks.push_back(Clock::now());
        }
        // A stall of more than five periods: the ticks it missed come at once.
        std::this_thread::sleep_for(5 * kPeriod + 50ms);
        stall_ended = Clock::now();
        for (int i = 0; i < 6; ++i) {
            co_await interval.tick();
            ticks.push_back(Clock::now());
        }
    }());

    // A first tick that waited would come a whole period late at the
    // least: the bound is that period, all of it room for a busy machine.
    EXPECT_LT(ticks[0] - created, kPeriod) << "the first tick completes at once";
    for (size_t k = 0; k < ticks.size(); ++k) {
        EXPECT_GE(ticks[k], created + k * kPeriod) << "tick " << k << " came early";
    }
    // Ticks 3 to 7 were due before the stall ended: back to back, no waiting.
    // Spaced a period apart, or skipped to the grid, the fifth of them would
    // come four periods after the stall at the least; the bound leaves a
    // busy machine three.
    EXPECT_LT(ticks[7] - stall_ended, 3 * kPeriod);
    // Tick 8 is on the grid again.
    EXPECT_GE(ticks[8], created + 8 * kPeriod);
}

TEST(Interval, ACancelledWaitTakesNoTick) {
    using namespace asio::experimental::awaitable_operators;
    rt::Runtime rt(1);
    // Long beside the 20 ms sleep that must win the race against the tick,
    // even when a busy machine runs the sleep late.
    constexpr auto kPeriod = 500ms;
    Clock::time_point created, second;
    qmtest::run(rt, [&]() -> asio::awaitable<void> {
        created = Clock::now();
        rt::Interval interval(co_await asio::this_coro::executor, kPeriod);
        co_await interval.tick();
        // The sleep wins the race; the tick that was waited for stays due.
        auto raced = co_await (interval.tick() || rt::sleep(20ms));
        EXPECT_EQ(raced.index(), 1u);
        co_await interval.tick();
        second = Clock::now();
    }());
    EXPECT_GE(second, created + kPeriod);
    EXPECT_LT(second, created + 2 * kPeriod) << "the cancelled wait moved the grid on";
}

}  // namespace
