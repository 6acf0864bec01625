// Runs a coroutine to its end on a fresh run time and returns its result;
// fails the test when it takes longer than the limit.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "rt/runtime.hpp"

namespace qmtest {

template <class T>
T run(qm::rt::Runtime& rt, asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = asio::co_spawn(rt.executor(), std::move(work), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish within " << limit.count() << " s";
        std::abort();
    }
    return fut.get();
}

template <class F>
auto run(F make, unsigned workers = 4) {
    qm::rt::Runtime rt(workers);
    return run(rt, make());
}

}  // namespace qmtest
