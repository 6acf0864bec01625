// The asynchronous run time: worker threads, each serving an I/O context of
// its own, and a pool of threads for blocking work. A task stays on the
// thread it was spawned on, so its wake-ups never hop between threads; new
// tasks are spread over the workers. The thread that created the run time
// can lend itself to one root task (`block_on`), which then runs beside the
// workers without ever being handed flows. Beside the pool, one thread takes
// blocking jobs that must never run two at once.
//
// Shutting down keeps every completion away from freed memory: blocking jobs
// are asked to stop, the workers are stopped and joined, the blocking pool
// and the serial thread are drained (a job that ends now queues its
// completion on a stopped context, which drops it), and only once every
// context has dropped its pending work is any of them freed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace qm::rt {

// The threads of the blocking pool. Kinds of work that outside input can
// multiply (echo requests) take at most half of them, so that the rest stays
// free for the program's own jobs.
inline constexpr unsigned kBlockingThreads = 64;

class Runtime {
public:
    // workers 0: one per processor.
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of the next worker, in turn.
    asio::any_io_executor executor();
    // The workers one by one, for work that wants a part on every thread.
    size_t workers() const { return workers_.size(); }
    asio::any_io_executor worker(size_t i) { return workers_[i % workers_.size()]->ctx.get_executor(); }

    // Runs the coroutine on the calling thread until it ends and returns its
    // result (or throws what it threw). Whatever it spawns on its own
    // executor runs on this thread too; `spread` from here picks workers.
    template <class T>
    T block_on(asio::awaitable<T> work);

    // Stops the workers and waits for them and for every blocking job;
    // pending work is dropped. Called again, it does nothing.
    void shutdown();

    // The pool for blocking work, made at its first use.
    asio::thread_pool& blocking_pool();
    // One thread of its own for blocking work, made at its first use: its
    // jobs run one after another, never behind the pool's, and allocate in
    // one allocator arena. A job that builds much short-lived data on the
    // pool leaves each pool thread's arena holding that much freed memory.
    asio::thread_pool& serial_pool();
    // Raised when the run time shuts down; long blocking jobs watch it.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // The run time whose context the executor belongs to; none for any other.
    static Runtime* of(const asio::any_io_executor& ex);

private:
    // A context that can drop its pending work before it is freed.
    struct Context : asio::io_context {
        Context() : asio::io_context(1) {}
        using asio::execution_context::shutdown;
    };
    struct Worker {
        Context ctx;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
    };
    void own(Context& ctx);

    std::stop_source stop_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<size_t> next_{0};
    Context main_;  // served only inside block_on
    std::mutex pool_mutex_;
    std::unique_ptr<asio::thread_pool> pool_;
    std::unique_ptr<asio::thread_pool> serial_;
    std::atomic<bool> shut_down_{false};

    // Makes the calling thread count as one of the run time's while it lives.
    struct Lend {
        explicit Lend(Runtime* rt);
        ~Lend();
        Runtime* previous;
    };
};

// Where a new task should run: on a thread of a run time (a worker, or the
// thread inside block_on), the next worker in turn; elsewhere, the given
// executor.
asio::any_io_executor spread(const asio::any_io_executor& fallback);

template <class T>
T Runtime::block_on(asio::awaitable<T> work) {
    using Out = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Out> out;
    std::exception_ptr failure;
    bool done = false;
    if (shut_down_.load()) throw std::runtime_error("the run time has shut down");
    Lend lent(this);
    main_.restart();
    auto guard = asio::make_work_guard(main_);
    auto root = [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            out.emplace(true);
        } else {
            out.emplace(co_await std::move(work));
        }
    };
    asio::co_spawn(main_, root(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        main_.stop();
    });
    main_.run();
    guard.reset();
    if (!done) throw std::runtime_error("the run time shut down before the task ended");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace qm::rt
