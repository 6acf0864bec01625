// Reading a headless run of the program in the test network: its status
// lines and their link rows, and the state of the client namespace and of
// the settings file that a run must give back as it found them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "rig/program.hpp"
#include "rig/rig.hpp"

namespace qmtest {

// A status line as JSON; discarded when it is not JSON.
qm::Json parse(const Program::Line& line);

// The row of a link in a status line; null when there is none.
qm::Json row(const qm::Json& status, const std::string& id);

// Both uplinks of the rig (eth0 and wlan0) up, with latencies.
bool both_links_up(const qm::Json& status);

// A numeric field, 0 when absent.
uint64_t number(const qm::Json& j, const char* key);

// What a run may change in the client namespace and must give back.
std::string namespace_state(const Rig& rig);

std::string slurp(const std::filesystem::path& p);

// The settings file as the program writes it, all defaults but `on`.
std::string settings_text(bool on);

// PATH for the program: the rig's stand-in tools first.
std::string tools_first_path(const Rig& rig);

}  // namespace qmtest
