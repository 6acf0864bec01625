/*
 * Task handles built on one shared TaskState. spawn starts the coroutine with a completion handler
 * that records whether it threw, sets done and closes done_wake. abort posts a cancellation onto
 * the task's own executor, and the join methods wait on done_wake.
 */
#include "rt/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::rt {

void AbortHandle::abort() const {
    if (!state_ || state_->done.load()) return;
    // The signal is emitted from a posted handler because cancel is touched only on the task's
    // executor. done is checked again inside, since the task may end between the post and the
    // handler's run.
    asio::post(state_->executor, [s = state_] {
        if (!s->done.load()) s->cancel.emit(asio::cancellation_type::all);
    });
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_ || state_->done.load()) co_return;
    co_await state_->done_wake.wait();
}

asio::awaitable<void> TaskHandle::join_regardless() const {
    if (!state_) co_return;
    auto ex = co_await asio::this_coro::executor;
    // A wait that ends before the task is done, such as one cut short by this waiter's
    // cancellation, keeps its error in ec instead of throwing and simply waits again.
    while (!state_->done.load()) {
        asio::error_code ec;
        co_await state_->done_wake.async_wait(ex, asio::redirect_error(asio::use_awaitable, ec));
    }
}

TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> work) {
    auto state = std::make_shared<detail::TaskState>(std::move(ex));
    asio::co_spawn(state->executor, std::move(work),
                   asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                       state->failed.store(e != nullptr);
                       state->done.store(true);
                       state->done_wake.close();
                   }));
    return TaskHandle(state);
}

}  // namespace qm::rt
