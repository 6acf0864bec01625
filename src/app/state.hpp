// The one application state of a running program: the per-user files, the
// shared link list and router, the settings and today's usage, the engine
// slot, the flow table while the system is on, the last error shown to the
// user and the per-flow counts of the previous connections listing. It is
// the only place where the engine is started and stopped, so that at most
// one engine exists and every change of `on` is saved.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.hpp"
#include "app/usage.hpp"
#include "common/addr.hpp"
#include "common/error.hpp"
#include "engine/engine.hpp"
#include "engine/flows.hpp"
#include "net/links.hpp"
#include "net/router.hpp"
#include "rt/async_mutex.hpp"
#include "rt/shared_run.hpp"
#include "rt/watch.hpp"

namespace qm::app {

namespace status {
struct Connection;
}

// What one connections listing hands to every request that waited for it.
using Listed = Result<std::shared_ptr<const std::vector<status::Connection>>>;

// What the connections list remembers of one flow between listings: the
// byte counts (received, sent) at the start of its current rate window and
// when that window started, the rates it showed last, and the name of the
// application found owning it.
struct FlowSample {
    uint64_t rx = 0;
    uint64_t tx = 0;
    std::chrono::steady_clock::time_point at{};
    uint64_t rx_rate = 0;
    uint64_t tx_rate = 0;
    std::optional<std::string> app;
    uint64_t listing = 0;  // the number of the last listing that saw the flow
};

// The samples of the flows of the previous connections listing, and when
// that listing was taken. Each listing keeps only the flows it saw, so the
// map never outgrows the flow table; it updates the samples in place, so
// that a listing does not build a second map beside the first.
struct FlowCounts {
    std::map<uint64_t, FlowSample> counts;
    std::optional<std::chrono::steady_clock::time_point> taken_at;
    uint64_t listings = 0;
};

// How an engine is started: the signature of engine::Engine::start.
using StartEngine = std::function<asio::awaitable<Result<std::unique_ptr<engine::Engine>>>(
    std::vector<IpAddr> dns, std::shared_ptr<net::Links> links, std::shared_ptr<net::Router> router)>;

// Where the state gets its engine and its interfaces. The defaults are the
// real ones.
struct StateSources {
    StartEngine start_engine = &engine::Engine::start;
    // None: the machine's own interfaces.
    std::optional<net::Links::Source> interfaces;
};

class AppState {
public:
    // The longest a turn-off waits for the engine to stop.
    static constexpr auto kStopTimeout = std::chrono::seconds(5);

    // Loads the settings and usage files of the folder and discovers the
    // interfaces once. Blocking. The executor serves the stop signal that
    // the health task listens to.
    AppState(asio::any_io_executor ex, std::filesystem::path folder, bool start_on_login, StateSources sources = {});
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Starts the engine unless one runs. On failure the error text (also
    // kept as the state's error) reads "Couldn't turn on: <cause>".
    asio::awaitable<qm::Status> turn_on();
    // Records a start found impossible before it was tried (another instance
    // holds the adapter) the way a failed turn-on does: the error text reads
    // "Couldn't turn on: <cause>".
    void refuse_turn_on(const Error& cause);
    // Stops the engine if one runs (waiting at most kStopTimeout) and empties
    // the flow counts; with `persist`, also saves `on` as false.
    asio::awaitable<void> turn_off(bool persist);
    // Stops and starts the engine again when it runs; nothing while off.
    asio::awaitable<qm::Status> restart();
    // Turns off, keeping `on` saved, when an engine task has ended by itself,
    // and records "QuillMarrow stopped unexpectedly". Skipped while a start or
    // stop holds the engine lock.
    asio::awaitable<void> check_engine();

    // Applies a change to the settings, rewrites the settings file and
    // replaces the router's policy, all under the settings mutex. Blocking.
    void update_settings(const std::function<void(Settings&)>& change);
    Settings settings() const;
    bool is_on() const;
    // Writes the usage file. Blocking.
    void save_usage();

    const std::filesystem::path& settings_path() const { return settings_path_; }
    const std::filesystem::path& usage_path() const { return usage_path_; }
    const std::shared_ptr<net::Links>& links() const { return links_; }
    const std::shared_ptr<net::Router>& router() const { return router_; }
    // A new receiver of the stop signal, which is never raised: it closes
    // when the state is released.
    rt::watch::Receiver<bool> shutdown_receiver() { return shutdown_.subscribe(); }

    // The running engine's flow table, or none while off.
    std::shared_ptr<engine::Flows> flows() const;
    std::optional<std::string> error() const;
    bool busy() const { return busy_.load(); }
    bool start_on_login() const { return start_on_login_.load(); }
    void set_start_on_login(bool on) { start_on_login_.store(on); }

    // Each runs the function with its field locked. Where a status holds two,
    // the error comes before the usage.
    template <class F>
    decltype(auto) with_error(F&& f) const {
        std::lock_guard lock(error_mutex_);
        return std::forward<F>(f)(static_cast<const std::optional<std::string>&>(error_));
    }
    template <class F>
    decltype(auto) with_usage(F&& f) {
        std::lock_guard lock(usage_mutex_);
        return std::forward<F>(f)(usage_);
    }
    template <class F>
    decltype(auto) with_usage(F&& f) const {
        std::lock_guard lock(usage_mutex_);
        return std::forward<F>(f)(static_cast<const Usage&>(usage_));
    }
    // The connections listing under way, so that at most one walks /proc at
    // a time; a request that comes meanwhile shares its list.
    rt::SharedRun<Listed>& listings() { return listings_; }
    template <class F>
    decltype(auto) with_flow_counts(F&& f) {
        std::lock_guard lock(flow_counts_mutex_);
        return std::forward<F>(f)(flow_counts_);
    }

private:
    // The stop half of a turn-off, with the engine lock already held.
    asio::awaitable<void> stop_engine(rt::AsyncMutex::Guard& engine_lock);
    void set_error(std::string text);

    const std::filesystem::path settings_path_;
    const std::filesystem::path usage_path_;
    const StartEngine start_engine_;
    std::shared_ptr<net::Links> links_;
    std::shared_ptr<net::Router> router_;
    rt::watch::Sender<bool> shutdown_;

    mutable std::mutex settings_mutex_;
    Settings settings_;
    mutable std::mutex usage_mutex_;
    Usage usage_;

    rt::AsyncMutex engine_lock_;
    std::unique_ptr<engine::Engine> engine_;  // under engine_lock_

    mutable std::shared_mutex flows_mutex_;
    std::shared_ptr<engine::Flows> flows_;
    mutable std::mutex error_mutex_;
    std::optional<std::string> error_;
    std::mutex flow_counts_mutex_;
    FlowCounts flow_counts_;
    rt::SharedRun<Listed> listings_;

    std::atomic<bool> busy_{false};
    std::atomic<bool> start_on_login_{false};
};

}  // namespace qm::app
