// The once-a-second bookkeeping of the ticker and of the headless loop:
// every link's per-second records, today's usage, the usage file every 30th
// tick, a re-discovery of the interfaces every 3rd tick, and the memory of
// a burst of flows handed back to the system once the burst has ended.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "app/burst_end.hpp"
#include "app/state.hpp"
#include "net/links.hpp"

namespace qm::app {

class Ticks {
public:
    static constexpr uint64_t kSaveEvery = 30;
    static constexpr uint64_t kRediscoverEvery = 3;

    // No tick done yet; the byte total of the state's links as it is now.
    explicit Ticks(const AppState& state);

    // One tick: counts it, advances the links' records, adds the bytes the
    // links carried since the previous tick to today's usage, saves the usage
    // on every 30th tick and, on every 3rd, re-discovers the interfaces on the
    // blocking pool and waits for that to finish. When a burst of flows has
    // ended (the flow table gone counts as none open), the allocator's free
    // pages are handed back, also on the blocking pool.
    asio::awaitable<void> tick(AppState& state);

    uint64_t count() const { return count_; }
    uint64_t last_total() const { return last_total_; }

private:
    uint64_t count_ = 0;
    uint64_t last_total_ = 0;
    BurstEnd burst_;
};

namespace ticker {

// Bytes received plus bytes sent over every link ever seen, offline ones
// included; the sum wraps at 2^64.
uint64_t total_bytes(const net::Links& links);

}  // namespace ticker

}  // namespace qm::app
