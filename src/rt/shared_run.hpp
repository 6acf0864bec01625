// One run of a job at a time, shared by everyone who asks while it runs: the
// first caller starts it as a task, later callers wait for the same result,
// and the first caller after it has ended starts the next run. Each caller
// waits at most its own patience. A run outlives the callers that gave up on
// it, so a job that hangs is never started a second time beside itself, and
// callers that keep asking meanwhile do not pile up runs behind it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/event.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace qm::rt {

template <class T>
class SharedRun {
public:
    // `start()` makes the job; it is called only when no run is under way,
    // and the job runs as a task on the caller's executor. None when the
    // patience ran out first, or when the run ended without a result (its
    // task was dropped at the shutdown).
    template <class Start>
    asio::awaitable<std::optional<T>> join(Start start, SteadyClock::duration patience) {
        std::shared_ptr<Run> run;
        bool first = false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->running) {
                shared_->running = std::make_shared<Run>();
                first = true;
            }
            run = shared_->running;
        }
        if (first) (void)spawn(co_await asio::this_coro::executor, drive(shared_, run, start()));
        if (!co_await with_timeout(patience, run->done.wait())) co_return std::nullopt;
        co_return run->result;
    }

private:
    struct Run {
        Event done;  // closed once `result` is final
        std::optional<T> result;
    };
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<Run> running;
    };

    static asio::awaitable<void> drive(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, asio::awaitable<T> job) {
        // Also when the task is dropped: its waiters must not wait for a
        // result that will never come, and the next caller starts afresh.
        struct End {
            std::shared_ptr<Shared> shared;
            std::shared_ptr<Run> run;
            ~End() {
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->running == run) shared->running.reset();
                }
                run->done.close();
            }
        } end{shared, run};
        run->result.emplace(co_await std::move(job));
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qm::rt
