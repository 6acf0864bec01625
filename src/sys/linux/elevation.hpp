// The capability check and the road to the capabilities: the program counts
// itself as permitted when CAP_NET_ADMIN is in its effective set; when it is
// not, it grants CAP_NET_ADMIN and CAP_NET_RAW to its own executable file
// with `setcap` behind a polkit prompt (`pkexec`) and starts a fresh copy of
// itself, which has them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"

namespace qm::sys::linux::elevation {

// The file capabilities given to the executable.
inline constexpr const char* kCapabilities = "cap_net_admin,cap_net_raw+ep";

// Whether CAP_NET_ADMIN is in the effective set, read afresh from
// /proc/self/status; every problem reads as false.
bool is_elevated();

// The same answer from the text of a /proc/<pid>/status file: the first
// "CapEff:" line holds the set as a hexadecimal number (one leading "+"
// allowed, no "0x"); CAP_NET_ADMIN is bit 12.
bool net_admin_in_status(std::string_view status);

// How a relaunch reaches the world; `system()` uses the real environment,
// the running executable and a detached child process.
struct Relauncher {
    EnvLookup env;
    std::function<Result<std::filesystem::path>()> own_exe;
    // Starts the executable with the arguments and does not wait for it.
    std::function<Status(const std::filesystem::path& exe, const std::vector<std::string>& args)> start;

    static Relauncher system();
};

// Runs `pkexec setcap cap_net_admin,cap_net_raw+ep <own executable>` (pkexec
// found through PATH) and waits for it; on success starts the executable
// again with `args` split at white space. The caller then ends this process.
// Refused when running from an AppImage, whose file cannot keep capabilities.
Status relaunch_elevated(std::string_view args);
Status relaunch_elevated(std::string_view args, const Relauncher& how);

// A child's wait status in words: "exit status: 1", "signal: 9 (SIGKILL)",
// with " (core dumped)" when a core was written.
std::string describe_wait_status(int status);

}  // namespace qm::sys::linux::elevation
