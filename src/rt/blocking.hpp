// Runs blocking work on the blocking pool and resumes the awaiting coroutine
// on its own executor with the result. Work that throws yields an error of
// kind other carrying the exception's text.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>

#include "common/error.hpp"
#include "rt/runtime.hpp"

namespace qm::rt {

template <class F, class T = std::invoke_result_t<F>>
asio::awaitable<Result<T>> spawn_blocking(F fn) {
    static_assert(!std::is_void_v<T>, "blocking work returns a value");
    auto init = [](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(blocking_pool(), [h = std::move(handler), f = std::move(f), ex]() mutable {
            std::shared_ptr<Result<T>> out;
            try {
                out = std::make_shared<Result<T>>(f());
            } catch (const std::exception& e) {
                out = std::make_shared<Result<T>>(Error(ErrorKind::Other, std::string("blocking task failed: ") + e.what()));
            } catch (...) {
                out = std::make_shared<Result<T>>(Error(ErrorKind::Other, "blocking task failed"));
            }
            asio::dispatch(ex, [h = std::move(h), out]() mutable { std::move(h)(std::move(*out)); });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(init, asio::use_awaitable,
                                                                                           std::move(fn));
}

}  // namespace qm::rt
