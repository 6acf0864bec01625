#include "run/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/headless.hpp"
#include "app/popup_window.hpp"
#include "app/state.hpp"
#include "app/ticker.hpp"
#include "app/tray_menu.hpp"
#include "engine/capture.hpp"
#include "rt/task.hpp"
#include "run/flags.hpp"
#include "run/invoke.hpp"
#include "shell/embedded.hpp"
#include "shell/manifest.hpp"
#include "sys/linux/elevation.hpp"
#include "sys/linux/limits.hpp"
#include "sys/linux/memory.hpp"

namespace qm::run {

namespace {

// Ends the process without running static destructors: worker threads of
// the run time may still be inside a tick, and everything that must be
// undone (routes, the lock's socket file, usage) has been by now.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace

void run() {
    // A write to a peer that has gone fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    sys::linux::memory::return_large_blocks_at_once();
    if (has_flag("--headless")) end_process(app::headless::run());
    // Every flow the desktop program carries holds a socket too.
    (void)sys::linux::limits::raise_open_files();

    if (auto backend = gdk_backend_to_set(&env_var)) ::setenv("GDK_BACKEND", backend->c_str(), 1);

    bool elevated_start = has_flag("--elevated");
    SetupOptions options;
    options.turn_on = has_flag("--turn-on");
    options.autostart = has_flag("--autostart");

    using namespace std::chrono_literals;
    auto acquired = sys::linux::Instance::acquire(elevated_start ? 10s : 0s);
    if (!acquired) {
        std::fprintf(stderr, "single-instance check failed: %s\n", acquired.error().text.c_str());
    } else if (!acquired.value()) {
        // Another instance runs: it shows its popup, this one ends with 0
        // whether or not the request got through.
        (void)sys::linux::instance::send_show_request(sys::linux::instance::socket_path());
        return;
    } else {
        options.instance = std::move(*acquired.value());
    }

    // Lives until the process ends: tasks and threads hold on to it.
    auto* runtime = new rt::Runtime();
    shell::ShellConfig config;
    config.manifest = &shell::manifest();
    config.files = shell::page_files();
    config.invoke = &invoke_handler;
    config.setup = [options = std::make_shared<SetupOptions>(std::move(options))](shell::GtkShell& shell) {
        return setup(shell, std::move(*options));
    };
    config.on_window_event = &on_window_event;
    config.on_exit = [](shell::GtkShell& shell) { on_exit(shell); };

    auto built = shell::GtkShell::build(*runtime, std::move(config));
    if (!built) {
        std::fprintf(stderr, "error while starting QuillMarrow: %s\n", built.error().text.c_str());
        end_process(101);
    }
    auto shell = std::move(built).value();
    shell->manage(std::make_shared<app::PopupState>());
    end_process(shell->run());
}

Result<void> setup(shell::GtkShell& shell, SetupOptions options) {
    bool elevated = sys::linux::elevation::is_elevated();
    // Another instance running here (another user's, another session's)
    // keeps its adapter and routes; this one stays off and says why.
    std::optional<Error> running_elsewhere;
    if (elevated) {
        if (auto cleaned = engine::clean_up_stale(); !cleaned) running_elsewhere = std::move(cleaned).error();
    }

    auto folder = shell.config_folder();
    if (!folder) return std::move(folder).error();
    bool start_on_login = app::autostart::desktop_entry::is_enabled();
    auto state = std::make_shared<app::AppState>(shell.executor(), std::move(folder).value(), start_on_login);
    // The saved flag is read only when it can matter.
    bool auto_on = elevated && !running_elsewhere && (options.turn_on || state->settings().on);
    if (running_elsewhere) state->refuse_turn_on(*running_elsewhere);
    shell.manage(state);

    if (auto tray = app::tray::create(shell, shell); !tray) return tray;
    app::ticker::spawn(shell);
    if (auto_on) (void)rt::spawn(shell.executor(), turn_on_at_start(shell.shared_from_this()));

    if (options.instance) {
        std::weak_ptr<app::AppHandle> app = shell.shared_from_this();
        options.instance->on_show_requested([app] {
            if (auto held = app.lock()) app::popup::show(*held);
        });
    }
    auto slot = std::make_shared<LockSlot>();
    slot->instance = std::move(options.instance);
    shell.manage(slot);

    if (!options.autostart) app::popup::show(shell);
    return {};
}

asio::awaitable<void> turn_on_at_start(std::shared_ptr<app::AppHandle> app) {
    (void)co_await app::commands::switch_to(app, true);
}

void on_window_event(app::AppHandle& app, std::string_view label, shell::WindowEvent& event) {
    if (label == app::kPopupLabel && event.kind == shell::WindowEventKind::CloseRequested) {
        event.prevent_default = true;
        app::popup::hide(app);
    }
}

void on_exit(app::AppHandle& app) {
    if (auto state = app.try_state<app::AppState>()) {
        std::promise<void> stopped;
        auto done = stopped.get_future();
        (void)rt::spawn(app.executor(), [](std::shared_ptr<app::AppState> state, std::promise<void>& stopped)
                                            -> asio::awaitable<void> {
            co_await state->turn_off(false);
            stopped.set_value();
        }(state, stopped));
        done.wait();
        state->save_usage();
    }
    if (auto slot = app.try_state<LockSlot>()) {
        std::lock_guard lock(slot->mutex);
        slot->instance.reset();
    }
}

}  // namespace qm::run
