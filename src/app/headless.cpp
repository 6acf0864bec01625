#include "app/headless.hpp"

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <random>

#include "app/status.hpp"
#include "app/ticks.hpp"
#include "common/json.hpp"
#include "engine/capture.hpp"
#include "net/health.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "sys/linux/command_line.hpp"
#include "sys/linux/elevation.hpp"
#include "sys/linux/instance.hpp"
#include "sys/linux/limits.hpp"
#include "sys/linux/stop_signals.hpp"

namespace qm::app::headless {

namespace {

constexpr std::string_view kOwnTargets = "quillmarrow_lib";
constexpr const char* kLogTarget = "quillmarrow_lib::app::headless";
constexpr auto kTickEvery = std::chrono::seconds(1);

// One whole line on a stream; stdio's lock keeps lines of different threads
// apart. A stream that cannot be written is left behind in silence.
void write_line(std::FILE* stream, std::string_view text, bool flush) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    if (flush) std::fflush(stream);
}

void print_to_stderr(std::string_view text) { write_line(stderr, text, false); }

}  // namespace

bool StderrLog::enabled(std::string_view target) { return target.starts_with(kOwnTargets); }

std::string StderrLog::line(log::Level level, std::string_view message) {
    std::string out = log::level_name(level);
    if (out.size() < 5) out.append(5 - out.size(), ' ');
    out.push_back(' ');
    out.append(message);
    out.push_back('\n');
    return out;
}

void StderrLog::write(log::Level level, std::string_view target, std::string_view message) {
    if (!enabled(target)) return;
    auto text = line(level, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::filesystem::path> config_folder(const std::vector<std::string>& args, const EnvLookup& env) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") continue;
        if (i + 1 < args.size()) return std::filesystem::path(args[i + 1]);
        break;
    }
    if (auto xdg = env("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg) / kConfigFolderName;
    if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config" / kConfigFolderName;
    return std::nullopt;
}

ShutdownRequested::ShutdownRequested() {
    auto caught = sys::linux::stop_signals::catch_both();
    sigterm_caught_ = caught.sigterm;
    sigint_caught_ = caught.sigint;
}

ShutdownRequested::~ShutdownRequested() {
    if (sigterm_caught_ || sigint_caught_) sys::linux::stop_signals::ignore_both();
}

bool ShutdownRequested::requested() {
    if (!sigint_caught_) requested_ = true;
    if (!requested_ && sys::linux::stop_signals::take() > 0) requested_ = true;
    return requested_;
}

asio::awaitable<void> ShutdownRequested::wait() {
    if (requested()) co_return;
    // A descriptor of the wait's own, on the wait's executor: it goes with
    // the wait, also when the wait is cancelled because the tick came first.
    auto ex = co_await asio::this_coro::executor;
    int fd = ::dup(sys::linux::stop_signals::descriptor());
    if (fd < 0) {
        requested_ = true;  // no way left to hear a signal: end now rather than never
        co_return;
    }
    asio::posix::stream_descriptor counter(ex, fd);
    for (;;) {
        asio::error_code ec;
        co_await counter.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec || requested()) co_return;
    }
}

Machine Machine::system() {
    Machine m;
    m.is_elevated = [] { return sys::linux::elevation::is_elevated(); };
    m.clean_up_stale = [] { return engine::clean_up_stale(); };
    m.print_status = [](std::string_view line) { write_line(stdout, line, true); };
    m.print_message = print_to_stderr;
    return m;
}

asio::awaitable<int> serve(std::filesystem::path folder) { return serve(std::move(folder), Machine::system()); }

namespace {

// The once-a-second passes, each waiting for whichever comes first: the next
// tick of the interval or the end. Returns the exit code.
class Loop {
public:
    Loop(AppState& state, Machine& machine, asio::any_io_executor ex)
        : state_(state), machine_(machine), interval_(ex), ticks_(state) {}

    asio::awaitable<int> run() {
        for (;;) {
            bool tick = co_await next_is_tick();
            if (!tick) co_return 0;
            co_await ticks_.tick(state_);
            co_await state_.check_engine();
            auto now = status::build(state_);
            try {
                machine_.print_status(compact(status::to_json(now)));
            } catch (const std::exception& e) {
                machine_.print_message(qm::format("could not print the status: {}", e.what()));
            }
            if (!state_.is_on()) {
                // The engine has stopped by itself.
                machine_.print_message(now.error.value_or(""));
                co_return 1;
            }
        }
    }

private:
    asio::awaitable<void> tick_due() {
        asio::error_code ec;
        co_await interval_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // The first tick completes at once; later ones keep to the one-second
    // grid, and ticks missed while a pass overran come back to back until the
    // grid has caught up. When the tick and the end are both ready, either
    // may be looked at first, with even odds.
    asio::awaitable<bool> next_is_tick() {
        using namespace asio::experimental::awaitable_operators;
        if (machine_.end_requested()) co_return false;
        interval_.expires_at(next_tick_);
        const bool tick_first = coin_() & 1;
        auto race = tick_first ? (tick_due() || machine_.terminated()) : (machine_.terminated() || tick_due());
        const size_t won = (co_await std::move(race)).index();
        const bool tick = won == (tick_first ? 0u : 1u);
        if (tick) next_tick_ += kTickEvery;
        co_return tick;
    }

    AppState& state_;
    Machine& machine_;
    asio::steady_timer interval_;
    std::chrono::steady_clock::time_point next_tick_ = std::chrono::steady_clock::now();
    Ticks ticks_;
    std::minstd_rand coin_{std::random_device{}()};
};

}  // namespace

namespace {

// From the turn-on to the orderly end, with the state made.
asio::awaitable<int> turn_on_and_loop(AppState& state, Machine& machine, asio::any_io_executor ex) {
    const bool saved_on = state.settings().on;
    auto restore_on = [&] { state.update_settings([saved_on](Settings& s) { s.on = saved_on; }); };

    if (machine.end_requested()) co_return 0;
    // A signal during the turn-on is kept: the loop sees it before its first
    // pass and goes to the orderly end.
    auto started = co_await state.turn_on();
    if (!started) {
        machine.print_message(started.error().text);
        restore_on();
        co_return 1;
    }

    Loop loop(state, machine, ex);
    int code = co_await loop.run();

    co_await state.turn_off(false);
    restore_on();
    state.save_usage();
    co_return code;
}

}  // namespace

asio::awaitable<int> serve(std::filesystem::path folder, Machine machine) {
    // Without a wait of the caller's, the signals are caught from here on.
    std::optional<ShutdownRequested> signals;
    if (!machine.terminated) {
        signals.emplace();
        machine.terminated = [&signals] { return signals->wait(); };
        machine.end_requested = [&signals] { return signals->requested(); };
    }
    if (!machine.end_requested) machine.end_requested = [] { return false; };

    if (!machine.is_elevated()) {
        machine.print_message(kNeedsPermissions);
        co_return 1;
    }
    if (machine.end_requested()) co_return 0;
    // Another instance runs here (another session's, with its own lock):
    // nothing of it is touched, and this one does not start.
    if (auto cleaned = machine.clean_up_stale(); !cleaned) {
        machine.print_message(cleaned.error().text);
        co_return 1;
    }

    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_unique<AppState>(ex, std::move(folder), false, std::move(machine.state));

    // On a worker, so that this thread's file writes never delay a probe.
    auto health = rt::spawn(rt::spread(ex), net::health::run(state->links(), state->shutdown_receiver()));
    int code = co_await turn_on_and_loop(*state, machine, ex);
    // The probes of a cycle under way are not waited for: the run ends now,
    // with no task of its own left behind.
    health.abort();
    co_await health.join();
    co_return code;
}

int run() {
    // Caught before anything else: a stop asked at any moment of start-up or
    // turn-on ends in order instead of leaving the system half changed.
    ShutdownRequested signals;
    log::install(std::make_shared<StderrLog>(), log::Level::Info);
    // Every flow holds a socket.
    if (auto raised = sys::linux::limits::raise_open_files(); !raised) {
        QM_WARN(kLogTarget, "{}", raised.error().text);
    }

    auto folder = config_folder(sys::linux::command_line(), env_var);
    if (!folder) {
        print_to_stderr(qm::format("no config folder: pass {} <folder>", "--config"));
        return 2;
    }

    std::optional<sys::linux::Instance> instance;
    auto lock = sys::linux::Instance::acquire(std::chrono::milliseconds(0));
    if (!lock) {
        print_to_stderr(qm::format("single-instance check failed: {}", lock.error().text));
    } else if (!lock.value()) {
        print_to_stderr("QuillMarrow is already running");
        return 1;
    } else {
        instance.emplace(std::move(*lock.value()));
    }

    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (const std::exception& e) {
        print_to_stderr(qm::format("could not start: {}", e.what()));
        return 1;
    }

    // serve runs on this thread, which carries no flows: its status lines
    // have one writer, and its file writes pause no flow.
    auto machine = Machine::system();
    machine.terminated = [&signals] { return signals.wait(); };
    machine.end_requested = [&signals] { return signals.requested(); };
    int code = 1;
    try {
        code = runtime->block_on(serve(std::move(*folder), std::move(machine)));
    } catch (const std::exception& e) {
        print_to_stderr(e.what());
    }

    // The run time goes first, blocking jobs included, then the lock; the
    // signals stay caught, then ignored, to the end.
    runtime.reset();
    instance.reset();
    return code;
}

}  // namespace qm::app::headless
