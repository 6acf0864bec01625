// What the popup's commands and the tray's switch do to the system. Each body
// reaches the one AppState registered with the shell's handle and publishes
// after changing it; the replies are a fresh status or the error's text.
//
// The asynchronous bodies run as tasks on the run time and take the handle
// by shared reference, which keeps it alive across their waits; the
// synchronous ones run on the GUI thread inside the command dispatcher.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/handle.hpp"
#include "app/option_change.hpp"
#include "app/settings.hpp"
#include "app/status.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace qm::app::commands {

// The arguments of the elevated restart.
inline constexpr std::string_view kElevatedArgs[] = {"--elevated", "--turn-on"};

// What the bodies use of the machine; `system()` gives the real pieces.
struct Machine {
    // Whether the process has the network capabilities.
    std::function<bool()> is_elevated;
    // Grants them to the executable behind a permission prompt and starts it
    // again with the arguments. Blocks while the prompt is open.
    std::function<Status(std::string_view args)> relaunch_elevated;
    // Writes (true) or removes (false) the sign-in entry. Blocking.
    std::function<Status(bool enabled)> set_start_on_login;

    static Machine system();
};

// Turns the system on or off for the user. Off saves `on` as false. On with
// the capabilities starts the engine (its error is the result). On without
// them asks for them and restarts the program elevated; once that has
// started, the shell is asked to exit with 0. Publishes after every outcome
// except a failed elevation.
asio::awaitable<Status> switch_to(std::shared_ptr<AppHandle> handle, bool on, Machine machine = Machine::system());

// The set_enabled command: the switch, then a publish and a fresh status.
asio::awaitable<Result<status::Status>> set_enabled(std::shared_ptr<AppHandle> handle, bool enabled,
                                                    Machine machine = Machine::system());

// The link's stored preferences, inserted with the defaults (enabled, weight
// 5, no label) when the settings hold none for it.
LinkPrefs& update_link(Settings& settings, std::string_view id);

// The weight is stored clamped to 1..10. An id no link has gives
// "no network <id>" and changes nothing.
Result<status::Status> set_link_weight(AppHandle& handle, std::string_view id, uint32_t weight);

// Stores the flag; turning a link off while on also ends its flows. The
// status is built before they are told to end, so it still counts them.
Result<status::Status> set_link_enabled(AppHandle& handle, std::string_view id, bool enabled);

// Applies the options in a fixed order, each step only when the one before
// it succeeded: the DNS entries are read, the sign-in entry is written or
// removed on the blocking pool, the settings change once, and a changed DNS
// list (a mere reordering included) restarts a running engine. A failed
// restart is the reply and nothing is published; the settings stay changed.
asio::awaitable<Result<status::Status>> set_option(std::shared_ptr<AppHandle> handle, OptionChange change,
                                                   Machine machine = Machine::system());

// Changes nothing and replies null: the program names no update source.
asio::awaitable<Json> prepare_update_install();

}  // namespace qm::app::commands
