// Headless mode: no window, tray or page. The program takes the
// single-instance lock, checks its network permissions, turns on at once,
// prints one compact JSON status line per second on standard output and
// stops in order on SIGINT or SIGTERM or when the engine has stopped by
// itself. Messages and log lines go to standard error.
//
// Exit codes: 0 after a signal, 1 on a failure or when another instance
// runs, 2 when no configuration folder can be named.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "common/env.hpp"
#include "common/log.hpp"

namespace qm::app::headless {

// The per-user configuration folder's name under the configuration home.
inline constexpr std::string_view kConfigFolderName = "com.northpinecrafts.quillmarrow";

inline constexpr std::string_view kNeedsPermissions =
    "QuillMarrow needs network permissions: run it with sudo, or once: sudo setcap "
    "cap_net_admin,cap_net_raw+ep <path to quillmarrow>";

// The log sink of headless mode: records of the program's own modules (the
// target begins with "quillmarrow_lib") go to standard error as one line
// each: the level name padded to five columns, a space and the message.
class StderrLog : public log::Sink {
public:
    static bool enabled(std::string_view target);
    // The line for a record, line feed included.
    static std::string line(log::Level level, std::string_view message);
    void write(log::Level level, std::string_view target, std::string_view message) override;
};

// The configuration folder: the argument after the first "--config" (used
// as it stands, whatever it holds; a final "--config" counts as absent),
// else the folder under XDG_CONFIG_HOME when that is set (even when empty),
// else under HOME's ".config". None without any of them.
std::optional<std::filesystem::path> config_folder(const std::vector<std::string>& args, const EnvLookup& env);

// The termination wait: completes when the process receives SIGINT or
// SIGTERM. Both are caught from the moment this exists, so that from then on
// neither ends the process by itself, and a signal that arrives while nobody
// waits (during start-up, say) is kept for the next wait. Released, it
// leaves both ignored, never back at their default action, until the process
// ends. When SIGINT cannot be caught, the wait ends at once. One at a time.
class ShutdownRequested {
public:
    ShutdownRequested();
    ShutdownRequested(const ShutdownRequested&) = delete;
    ShutdownRequested& operator=(const ShutdownRequested&) = delete;
    ~ShutdownRequested();

    asio::awaitable<void> wait();
    // Whether a signal has arrived, seen by a wait or pending now (or SIGINT
    // could not be caught). Never blocks.
    bool requested();

private:
    bool sigterm_caught_ = false;
    bool sigint_caught_ = false;
    bool requested_ = false;
};

// What a headless run uses of the machine; `system()` gives the real pieces.
struct Machine {
    std::function<bool()> is_elevated;
    // Fails when another instance runs in this network namespace.
    std::function<Status()> clean_up_stale;
    StateSources state;
    // One pass's wait for the end, and whether the end has been asked for
    // (looked at between the steps of start-up, too); none: SIGINT or SIGTERM.
    std::function<asio::awaitable<void>()> terminated;
    std::function<bool()> end_requested;
    // A status line, without its line feed, for standard output.
    std::function<void(std::string_view)> print_status;
    // A message, without its line feed, for standard error.
    std::function<void(std::string_view)> print_message;

    static Machine system();
};

// The whole headless run, reading the process's command line itself.
// Returns the exit code.
int run();

// The running part, on the run time (`run` lends it the main thread, which
// never carries flows): permissions, clean-up, state, health task, turn-on,
// the once-a-second loop and the orderly end. An end asked for before the
// turn-on ends the run with 0 without turning on; one asked for during it
// goes to the orderly end once the turn-on is over. Returns the exit code.
asio::awaitable<int> serve(std::filesystem::path folder);
asio::awaitable<int> serve(std::filesystem::path folder, Machine machine);

}  // namespace qm::app::headless
