// A set of tasks started together and awaited together.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <vector>

#include "rt/task.hpp"

namespace qm::rt {

class TaskSet {
public:
    explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    void spawn(asio::awaitable<void> work) { tasks_.push_back(rt::spawn(ex_, std::move(work))); }
    size_t size() const { return tasks_.size(); }

    // Resolves when every task has ended; how each ended is not reported.
    asio::awaitable<void> join_all() {
        for (auto& t : tasks_) co_await t.join();
        tasks_.clear();
    }

    void abort_all() {
        for (auto& t : tasks_) t.abort();
    }

private:
    asio::any_io_executor ex_;
    std::vector<TaskHandle> tasks_;
};

}  // namespace qm::rt
