#include "rt/interval.hpp"

#include <asio/use_awaitable.hpp>

namespace qm::rt {

Interval::Interval(asio::any_io_executor ex, SteadyClock::duration period)
    : timer_(std::move(ex)), period_(period), next_(SteadyClock::now()) {}

asio::awaitable<void> Interval::tick() {
    timer_.expires_at(next_);
    // A cancelled wait throws here, before the grid moves on.
    co_await timer_.async_wait(asio::use_awaitable);
    next_ += period_;
}

}  // namespace qm::rt
