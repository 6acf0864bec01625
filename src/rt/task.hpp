// Spawned tasks: a coroutine running on a strand of its own, with a handle
// that tells whether it has ended, waits for its end, and asks it to stop.
// Releasing a handle neither stops nor waits for the task.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include "rt/wake.hpp"
#include <asio/strand.hpp>
#include <atomic>
#include <memory>

namespace qm::rt {

namespace detail {
struct TaskState {
    explicit TaskState(asio::any_io_executor ex) : strand(std::move(ex)), done_wake(strand, 1) {}
    asio::any_io_executor strand;
    asio::cancellation_signal cancel;  // used only on the strand
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};  // ended by an exception (cancellation included)
    WakeChannel done_wake;  // closed at the end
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
    AbortHandle abort_handle() const { return AbortHandle(state_); }
    void abort() const { abort_handle().abort(); }

private:
    std::shared_ptr<detail::TaskState> state_;
};

// Runs the coroutine on a new strand of the executor. Whatever it throws is
// kept inside the task.
TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> work);

}  // namespace qm::rt
