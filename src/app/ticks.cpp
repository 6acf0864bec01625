/*
 * Runs the per-second bookkeeping. Each tick advances the links' records and turns the rise in
 * total_bytes since the last tick into usage. The tick count then spaces out saves and
 * re-discovery.
 */
#include "app/ticks.hpp"

#include "rt/blocking.hpp"
#include "sys/linux/memory.hpp"

namespace qm::app {

Ticks::Ticks(const AppState& state) : last_total_(ticker::total_bytes(*state.links())) {}

asio::awaitable<void> Ticks::tick(AppState& state) {
    ++count_;
    const auto& links = state.links();
    links->tick(net::Clock::now());

    uint64_t total = ticker::total_bytes(*links);
    // A total below the last one adds nothing instead of wrapping: 150 then 100 adds 0, and 100
    // becomes the new baseline.
    uint64_t delta = total >= last_total_ ? total - last_total_ : 0;
    state.with_usage([&](Usage& usage) { usage.count(delta); });
    last_total_ = total;

    // count_ is raised before these checks, so the first save comes on tick 30 and the first
    // refresh on tick 3.
    if (count_ % kSaveEvery == 0) state.save_usage();
    if (count_ % kRediscoverEvery == 0) {
        // A failed job is ignored; the next third tick tries again.
        auto rediscover = [links] {
            links->refresh();
            return true;
        };
        (void)co_await rt::spawn_blocking(std::move(rediscover));
    }

    auto flows = state.flows();
    if (burst_.ended(flows ? flows->len() : 0)) {
        (void)co_await rt::spawn_blocking([] {
            sys::linux::memory::return_free_pages();
            return true;
        });
    }
}

namespace ticker {

uint64_t total_bytes(const net::Links& links) {
    uint64_t total = 0;
    for (const auto& link : links.all()) total += link->rx_bytes.load() + link->tx_bytes.load();
    return total;
}

}  // namespace ticker

}  // namespace qm::app
