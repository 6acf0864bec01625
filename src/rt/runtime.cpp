#include "rt/runtime.hpp"

#include <pthread.h>

namespace qm::rt {

namespace {
thread_local Runtime* tl_runtime = nullptr;
}

Runtime::Runtime(unsigned workers) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        auto w = std::make_unique<Worker>();
        w->guard.emplace(asio::make_work_guard(w->ctx));
        workers_.push_back(std::move(w));
    }
    for (auto& w : workers_) {
        w->thread = std::thread([this, ctx = &w->ctx] {
            pthread_setname_np(pthread_self(), "qm-worker");
            tl_runtime = this;
            ctx->run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() {
    size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->ctx.get_executor();
}

void Runtime::shutdown() {
    for (auto& w : workers_) {
        w->guard.reset();
        w->ctx.stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
}

asio::any_io_executor spread(const asio::any_io_executor& fallback) {
    if (tl_runtime) return tl_runtime->executor();
    return fallback;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(64);
    return pool;
}

}  // namespace qm::rt
