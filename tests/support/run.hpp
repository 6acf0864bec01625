// Runs a coroutine to its end on a run time and returns its result; a
// coroutine that takes longer than the limit ends the test binary, since it
// cannot be stopped safely.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "rt/runtime.hpp"

namespace qmtest {

template <class T>
T run(qm::rt::Runtime& rt, asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::promise<void> done;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
    std::exception_ptr failure;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
            } else {
                out.emplace(co_await std::move(work));
            }
        },
        [&](std::exception_ptr e) {
            failure = e;
            done.set_value();
        });
    if (done.get_future().wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish within " << limit.count() << " s";
        std::abort();
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

template <class F>
auto run(F make, unsigned workers = 4) {
    qm::rt::Runtime rt(workers);
    return run(rt, make());
}

}  // namespace qmtest
