// Start-up options and the one environment change of a desktop start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace qm::run {

// Whether any argument, the program name included, equals the flag exactly.
bool has_flag(const std::vector<std::string>& args, std::string_view flag);
// The same over the process's command line, read afresh on every call.
bool has_flag(std::string_view flag);

// The value GDK_BACKEND is to be given: "x11" when it is absent and DISPLAY
// is present (an empty value counts as present), else none and the
// environment stays as it is. On Wayland the popup could not be moved or
// kept above other windows.
std::optional<std::string> gdk_backend_to_set(const EnvLookup& env);

}  // namespace qm::run
