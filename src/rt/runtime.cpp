#include "rt/runtime.hpp"

#include <pthread.h>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace qm::rt {

namespace {

thread_local Runtime* tl_runtime = nullptr;

// Names the run time that owns a context, so that work handed to the
// blocking pool on behalf of a task finds the pool whose drain the task's
// context outlives.
class Owner : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit Owner(asio::execution_context& ctx, Runtime* rt = nullptr)
        : asio::execution_context::service(ctx), runtime(rt) {}
    Runtime* const runtime;

private:
    void shutdown() override {}
};

asio::execution_context::id Owner::id;

}  // namespace

Runtime::Lend::Lend(Runtime* rt) : previous(tl_runtime) { tl_runtime = rt; }
Runtime::Lend::~Lend() { tl_runtime = previous; }

Runtime::Runtime(unsigned workers) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    own(main_);
    for (unsigned i = 0; i < workers; ++i) {
        auto w = std::make_unique<Worker>();
        own(w->ctx);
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

void Runtime::own(Context& ctx) { asio::make_service<Owner>(ctx, this); }

asio::any_io_executor Runtime::executor() {
    size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->ctx.get_executor();
}

asio::thread_pool& Runtime::blocking_pool() {
    std::lock_guard lock(pool_mutex_);
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
    return *pool_;
}

asio::thread_pool& Runtime::serial_pool() {
    std::lock_guard lock(pool_mutex_);
    if (!serial_) serial_ = std::make_unique<asio::thread_pool>(1);
    return *serial_;
}

Runtime* Runtime::of(const asio::any_io_executor& ex) {
    if (!ex) return nullptr;
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<Owner>(ctx)) return nullptr;
    return asio::use_service<Owner>(ctx).runtime;
}

void Runtime::shutdown() {
    if (shut_down_.exchange(true)) return;
    stop_.request_stop();
    main_.stop();
    for (auto& w : workers_) {
        w->guard.reset();
        w->ctx.stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
    // No task runs any more, so no new job can come. The jobs still queued or
    // running end (the long ones see the stop); each completion lands on a
    // stopped context.
    asio::thread_pool* pool = nullptr;
    asio::thread_pool* serial = nullptr;
    {
        std::lock_guard lock(pool_mutex_);
        pool = pool_.get();
        serial = serial_.get();
    }
    if (pool) pool->join();
    if (serial) serial->join();
    // Pending handlers may hold objects that post to other contexts as they
    // go: every context drops its work before any context is freed.
    main_.shutdown();
    for (auto& w : workers_) w->ctx.shutdown();
}

asio::any_io_executor spread(const asio::any_io_executor& fallback) {
    if (tl_runtime) return tl_runtime->executor();
    return fallback;
}

}  // namespace qm::rt
