#include "rt/runtime.hpp"

#include <pthread.h>

namespace qm::rt {

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(ctx_)) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "qm-worker");
            ctx_.run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(64);
    return pool;
}

}  // namespace qm::rt
