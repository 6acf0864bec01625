// Time-outs and sleeps for coroutines.
//
// A deadline is raced against an operation without exceptions: the timer
// and the operation run as a group, the first to finish cancels the other,
// and the loser reports its cancellation as an error code (the timer always
// does; the operation does when it is written that way). So an operation
// that beats its deadline, the everyday case, throws nothing.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace qm::rt {

using SteadyClock = std::chrono::steady_clock;

asio::awaitable<void> sleep(SteadyClock::duration d);
asio::awaitable<void> sleep_until(SteadyClock::time_point t);

namespace detail {

// Runs the operation and the timer side by side; true when the operation
// finished first. Whatever the operation threw other than its cancellation
// by the deadline is thrown on.
inline asio::awaitable<bool> race_deadline(SteadyClock::time_point deadline, asio::awaitable<void> op) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    auto [order, failure, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    const bool op_first = order[0] == 0;
    if (op_first && failure) std::rethrow_exception(failure);
    co_return op_first;
}

template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

}  // namespace detail

// Races the operation against a deadline; none when the deadline came first
// (the operation is then cancelled and its result dropped).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(SteadyClock::time_point deadline, asio::awaitable<T> op) {
    std::optional<T> out;
    // The group waits for both branches, so `out` outlives the one that fills it.
    bool first = co_await detail::race_deadline(deadline, detail::store(std::move(op), out));
    if (!first) out.reset();
    co_return out;
}

inline asio::awaitable<bool> with_deadline(SteadyClock::time_point deadline, asio::awaitable<void> op) {
    return detail::race_deadline(deadline, std::move(op));
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(SteadyClock::duration d, asio::awaitable<T> op) {
    return with_deadline(SteadyClock::now() + d, std::move(op));
}

inline asio::awaitable<bool> with_timeout(SteadyClock::duration d, asio::awaitable<void> op) {
    return with_deadline(SteadyClock::now() + d, std::move(op));
}

}  // namespace qm::rt
