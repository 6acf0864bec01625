// Time-outs and sleeps for coroutines.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

namespace qm::rt {

using SteadyClock = std::chrono::steady_clock;

asio::awaitable<void> sleep(SteadyClock::duration d);
asio::awaitable<void> sleep_until(SteadyClock::time_point t);

// Races the operation against a deadline; none when the deadline came first
// (the operation is then cancelled and its result dropped).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(SteadyClock::time_point deadline, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(op) || sleep_until(deadline));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

inline asio::awaitable<bool> with_deadline(SteadyClock::time_point deadline, asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(op) || sleep_until(deadline));
    co_return r.index() == 0;
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(SteadyClock::duration d, asio::awaitable<T> op) {
    return with_deadline(SteadyClock::now() + d, std::move(op));
}

inline asio::awaitable<bool> with_timeout(SteadyClock::duration d, asio::awaitable<void> op) {
    return with_deadline(SteadyClock::now() + d, std::move(op));
}

}  // namespace qm::rt
