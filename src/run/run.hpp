// The program's entry and the life of a desktop process: headless mode or
// the desktop; the hand-off of a second start to the running instance; the
// shell built from the manifest with the command dispatcher and the hooks;
// the setup hook that brings the application core up in order; and the exit
// hook that brings it down.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/handle.hpp"
#include "common/error.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell_window.hpp"
#include "sys/linux/instance.hpp"

namespace qm::run {

// Managed state: the single-instance lock while this process holds it,
// emptied (and so released) by the exit hook.
struct LockSlot {
    std::mutex mutex;
    std::optional<sys::linux::Instance> instance;
};

struct SetupOptions {
    std::optional<sys::linux::Instance> instance;
    bool turn_on = false;
    bool autostart = false;
};

// The whole program. Returns only when another instance holds the lock (it
// has been asked to show its popup, and this process exits with 0); every
// other road ends the process inside.
void run();

// Called once on the main thread when the shell is ready: capabilities and
// leftovers, the state, the tray, the ticker, the start-up turn-on, the
// show-request listener, the lock slot and the popup, in that order. A
// configuration folder that cannot be named or a tray that cannot be built
// is the error, and the lock is released at once.
Result<void> setup(shell::GtkShell& shell, SetupOptions options);

// The start-up turn-on: the user's switch turned on, its result dropped (a
// failure is kept as the state's error text and shown by the page).
asio::awaitable<void> turn_on_at_start(std::shared_ptr<app::AppHandle> app);

// A close request of the popup only hides it.
void on_window_event(app::AppHandle& app, std::string_view label, shell::WindowEvent& event);

// After the loop has ended: turn off (waiting for it, `on` left as saved),
// save today's usage, release the lock.
void on_exit(app::AppHandle& app);

}  // namespace qm::run
