/*
 * Implements the engine lifecycle of AppState and its locked accessors. Turning on, turning off,
 * restarting and the health check all take the async engine lock, so starts and stops never
 * overlap; `stop_engine` is the shared stop half and expects that lock to be held already. While a
 * start or stop is under way, `BusyWhile` keeps the busy flag raised. The flow table is published
 * after a successful start and cleared before a stop, and `is_on` reads only that table. Every
 * settings change is saved to the file and pushed to the router as a new policy.
 */
#include "app/state.hpp"

#include <asio/this_coro.hpp>

#include "common/log.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace qm::app {

namespace {

constexpr const char* kTarget = "quillmarrow_lib::app::state";

// Clears the busy flag however the work that set it ends.
struct BusyWhile {
    std::atomic<bool>& flag;
    // The destructor clears the flag on every exit path, including an early `co_return` or an
    // exception.
    explicit BusyWhile(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~BusyWhile() { flag.store(false); }
    BusyWhile(const BusyWhile&) = delete;
    BusyWhile& operator=(const BusyWhile&) = delete;
};

// Without a source, a default-constructed `Links` is used.
std::shared_ptr<net::Links> make_links(const std::optional<net::Links::Source>& interfaces) {
    return interfaces ? std::make_shared<net::Links>(*interfaces) : std::make_shared<net::Links>();
}

}  // namespace

AppState::AppState(asio::any_io_executor ex, std::filesystem::path folder, bool start_on_login,
                   StateSources sources)
    : settings_path_(folder / "settings.json"),
      usage_path_(folder / "usage.json"),
      start_engine_(std::move(sources.start_engine)),
      links_(make_links(sources.interfaces)),
      shutdown_(rt::watch::channel(std::move(ex), false).first),
      settings_(Settings::load(settings_path_)) {
    // The interfaces are discovered before the router is built, so the router starts out with a
    // filled link list.
    links_->refresh();
    router_ = std::make_shared<net::Router>(links_, settings_.policy());
    usage_ = Usage::load(usage_path_);
    start_on_login_.store(start_on_login);
}

asio::awaitable<qm::Status> AppState::turn_on() {
    // The lock is held across the whole start, so a second turn-on waits here and then sees
    // `engine_` already set.
    auto engine_lock = co_await engine_lock_.lock();
    if (engine_) co_return qm::Status{};

    // The result is kept outside the block so that busy is already cleared when the failure or
    // success handling below runs.
    std::optional<Result<std::unique_ptr<engine::Engine>>> started;
    {
        BusyWhile busy(busy_);
        auto starting = start_engine_(settings().dns, links_, router_);
        started.emplace(co_await std::move(starting));
    }

    // On failure `engine_` stays empty and `on` is not saved; the caller receives the same
    // "Couldn't turn on: …" text that is stored as the error.
    if (!started->ok()) {
        const Error& e = started->error();
        QM_ERROR(kTarget, "could not start the engine: {}", e.text);
        auto text = qm::format("Couldn't turn on: {}", e.text);
        set_error(text);
        co_return e.wrapped(std::move(text));
    }

    // The flow table is published before `engine_` is set; from this point `is_on` reports true.
    auto engine = std::move(*started).value();
    {
        std::unique_lock lock(flows_mutex_);
        flows_ = engine->flows();
    }
    {
        std::lock_guard lock(error_mutex_);
        // A previous error is cleared only when a start succeeds.
        error_.reset();
    }
    engine_ = std::move(engine);
    // The lock is released before the settings file is written, so a start or stop waiting on it
    // does not also wait for that write.
    engine_lock.unlock();

    update_settings([](Settings& s) { s.on = true; });
    co_return qm::Status{};
}

asio::awaitable<void> AppState::stop_engine(rt::AsyncMutex::Guard& engine_lock) {
    // The slot is emptied first, so it is empty from here on even when the stop runs out of time.
    std::shared_ptr<engine::Engine> engine(std::move(engine_));
    if (!engine) co_return;

    BusyWhile busy(busy_);
    {
        // Clearing the flows before the stop makes `is_on` false for as long as the stop takes.
        std::unique_lock lock(flows_mutex_);
        flows_.reset();
    }
    // The stop runs as a task of its own that holds the engine: when it runs
    // out of time it is told to stop where it stands and the engine goes
    // with the task, without this turn-off waiting for it any longer.
    auto ex = co_await asio::this_coro::executor;
    auto stop = [](std::shared_ptr<engine::Engine> e) -> asio::awaitable<void> { co_await e->stop(); };
    auto stopping = rt::spawn(ex, stop(std::move(engine)));
    auto stopped = rt::with_timeout(kStopTimeout, stopping.join());
    bool in_time = co_await std::move(stopped);
    if (!in_time) {
        QM_WARN(kTarget, "the engine took too long to stop");
        stopping.abort();
    }
}

asio::awaitable<void> AppState::turn_off(bool persist) {
    {
        // The lock is scoped to the stop alone; the settings save and the count reset below run
        // without it.
        auto engine_lock = co_await engine_lock_.lock();
        co_await stop_engine(engine_lock);
    }
    // `restart` passes false, so a saved `on` of true survives the restart.
    if (persist) update_settings([](Settings& s) { s.on = false; });
    with_flow_counts([](FlowCounts& c) { c = FlowCounts{}; });
}

asio::awaitable<qm::Status> AppState::restart() {
    // Only the flow table decides `is_on`, so a start that has not yet published its flows counts
    // as off here.
    if (!is_on()) co_return qm::Status{};
    co_await turn_off(false);
    co_return co_await turn_on();
}

asio::awaitable<void> AppState::check_engine() {
    // `try_lock` returns at once with an empty guard while a start or stop holds the lock.
    auto engine_lock = engine_lock_.try_lock();
    if (!engine_lock) co_return;
    if (!engine_ || !engine_->is_finished()) co_return;
    // The turn-off keeps the lock it already holds, so that no start can slip
    // in between and have its fresh engine taken for the dead one.
    co_await stop_engine(engine_lock);
    engine_lock.unlock();
    with_flow_counts([](FlowCounts& c) { c = FlowCounts{}; });
    // `on` stays saved as true, because only the error is set here.
    set_error("QuillMarrow stopped unexpectedly");
}

void AppState::update_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(settings_mutex_);
    // The change runs under the settings mutex, so it must not call `settings()` or
    // `update_settings`; relocking a `std::mutex` on the same thread deadlocks. The file is
    // rewritten even when the change alters nothing.
    change(settings_);
    settings_.save(settings_path_);
    router_->set_policy(settings_.policy());
}

Settings AppState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// This is true from the moment the flow table is published, not from when `engine_` is set.
bool AppState::is_on() const {
    std::shared_lock lock(flows_mutex_);
    return flows_ != nullptr;
}

void AppState::save_usage() {
    std::lock_guard lock(usage_mutex_);
    usage_.save(usage_path_);
}

std::shared_ptr<engine::Flows> AppState::flows() const {
    std::shared_lock lock(flows_mutex_);
    return flows_;
}

std::optional<std::string> AppState::error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
}

// Records the same error text as a failed turn-on but leaves the engine untouched.
void AppState::refuse_turn_on(const Error& cause) {
    QM_ERROR(kTarget, "could not start the engine: {}", cause.text);
    set_error(qm::format("Couldn't turn on: {}", cause.text));
}

void AppState::set_error(std::string text) {
    std::lock_guard lock(error_mutex_);
    error_ = std::move(text);
}

}  // namespace qm::app
