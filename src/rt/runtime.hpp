// The asynchronous run time: an I/O context served by worker threads, and a
// pool of threads for blocking work.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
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

    asio::any_io_executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }

    // Stops the workers and waits for them; pending work is dropped.
    void shutdown();

private:
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

}  // namespace qm::rt
