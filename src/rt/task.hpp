// Spawned tasks: a coroutine running on an executor of the run time (each
// worker is one thread, so a task never runs on two threads at once), with a
// handle that tells whether it has ended, waits for its end, and asks it to
// stop. Releasing a handle neither stops nor waits for the task.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include "rt/event.hpp"
#include <atomic>
#include <memory>

namespace qm::rt {

namespace detail {
struct TaskState {
    explicit TaskState(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    asio::cancellation_signal cancel;  // used only on the task's executor
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};  // ended by an exception (cancellation included)
    Event done_wake;  // closed at the end
};
}  // namespace detail

// Asks a task to stop: its pending operation is cancelled and its next wait
// throws, so it unwinds and releases what it holds. Safe from any thread.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
    void abort() const;
    bool is_finished() const { return !state_ || state_->done.load(); }

private:
    std::shared_ptr<detail::TaskState> state_;
};

class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

    bool is_finished() const { return !state_ || state_->done.load(); }
    // Resolves when the task has ended, however it ended.
    asio::awaitable<void> join() const;
    // The same, but a cancellation of the waiting task does not end the
    // wait; for a waiter that has turned off throwing on cancellation and
    // lends the task something that must outlive it.
    asio::awaitable<void> join_regardless() const;
    AbortHandle abort_handle() const { return AbortHandle(state_); }
    void abort() const { abort_handle().abort(); }

private:
    std::shared_ptr<detail::TaskState> state_;
};

// Runs the coroutine on the executor, which must run one handler at a time
// (a worker of the run time, or a strand). Whatever it throws is kept inside
// the task.
TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> work);

}  // namespace qm::rt
