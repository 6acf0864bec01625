// Runs blocking work on the blocking pool (or the serial thread) of the
// awaiting task's run time and resumes the task on its own executor with the
// result. Work that throws yields an error of kind other carrying the
// exception's text. Work that can wait long takes a std::stop_token and
// returns soon once a stop is asked: the run time's shutdown waits for every
// job it has handed out.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <stop_token>
#include <type_traits>

#include "common/error.hpp"
#include "rt/runtime.hpp"

namespace qm::rt {

namespace detail {

template <class F>
auto call_blocking(F& f, const std::stop_token& stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(stop);
    } else {
        return f();
    }
}

template <class F>
using blocking_result_t = decltype(call_blocking(std::declval<F&>(), std::declval<const std::stop_token&>()));

template <class T, class F>
asio::awaitable<Result<T>> run_blocking(asio::thread_pool& (Runtime::*pick)(), F fn) {
    static_assert(!std::is_void_v<T>, "blocking work returns a value");
    auto init = [pick](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        Runtime* runtime = Runtime::of(ex);
        if (!runtime) {
            auto out = std::make_shared<Result<T>>(Error(ErrorKind::Other, "blocking work needs the run time"));
            asio::post(ex, [h = std::move(handler), out]() mutable { std::move(h)(std::move(*out)); });
            return;
        }
        asio::post((runtime->*pick)(),
                   [h = std::move(handler), f = std::move(f), ex, stop = runtime->stop_token()]() mutable {
                       std::shared_ptr<Result<T>> out;
                       try {
                           out = std::make_shared<Result<T>>(call_blocking(f, stop));
                       } catch (const std::exception& e) {
                           out = std::make_shared<Result<T>>(
                               Error(ErrorKind::Other, std::string("blocking task failed: ") + e.what()));
                       } catch (...) {
                           out = std::make_shared<Result<T>>(Error(ErrorKind::Other, "blocking task failed"));
                       }
                       // The task's context outlives the pool's drain; when it
                       // has stopped already, it drops this instead of running it.
                       asio::dispatch(ex, [h = std::move(h), out]() mutable { std::move(h)(std::move(*out)); });
                   });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(init, asio::use_awaitable,
                                                                                           std::move(fn));
}

}  // namespace detail

template <class F, class T = detail::blocking_result_t<F>>
asio::awaitable<Result<T>> spawn_blocking(F fn) {
    return detail::run_blocking<T>(&Runtime::blocking_pool, std::move(fn));
}

// The same on the run time's serial thread: after the jobs handed to it
// before, and never beside them.
template <class F, class T = detail::blocking_result_t<F>>
asio::awaitable<Result<T>> spawn_serial(F fn) {
    return detail::run_blocking<T>(&Runtime::serial_pool, std::move(fn));
}

}  // namespace qm::rt
