// The command dispatcher: the nine commands the popup page calls, matched by
// exact name, their arguments decoded from the call's JSON object, their
// bodies run and their replies sent. Five run here on the main thread, one
// after another; set_enabled, set_option and prepare_update_install wait
// (turning on, restarting, writing files) and run as tasks, and so does
// list_connections, whose walk of /proc would stall the main loop.
#pragma once

#include <array>
#include <string_view>

#include "app/handle.hpp"
#include "shell/call.hpp"

namespace qm::run {

inline constexpr std::array<std::string_view, 9> kCommands = {
    "get_status", "set_enabled",  "set_link_enabled", "set_link_weight",       "set_option",
    "list_connections", "fit_popup", "hide_popup", "prepare_update_install",
};

// True when the name is one of the nine (the reply is given now or by the
// task); false otherwise, and the shell rejects the call as not found.
bool invoke_handler(app::AppHandle& app, shell::Call& call);

}  // namespace qm::run
