// The asynchronous run time: worker threads, each serving an I/O context of
// its own, and a pool of threads for blocking work. A task stays on the
// thread it was spawned on, so its wake-ups never hop between threads; new
// tasks are spread over the workers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qm::rt {

class Runtime {
public:
    // workers 0: one per processor.
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of the next worker, in turn.
    asio::any_io_executor executor();

    // Stops the workers and waits for them; pending work is dropped.
    void shutdown();

private:
    struct Worker {
        asio::io_context ctx{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<size_t> next_{0};
};

// Where a new task should run: on a worker thread of a run time, the next
// worker in turn; elsewhere, the given executor.
asio::any_io_executor spread(const asio::any_io_executor& fallback);

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

}  // namespace qm::rt
