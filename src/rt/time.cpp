/*
 * Sleeps on a steady timer bound to the calling coroutine's executor; sleep turns its duration
 * into a deadline first.
 */
#include "rt/time.hpp"

namespace qm::rt {

asio::awaitable<void> sleep(SteadyClock::duration d) { co_await sleep_until(SteadyClock::now() + d); }

asio::awaitable<void> sleep_until(SteadyClock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qm::rt
