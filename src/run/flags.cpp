/*
 * Looks up start-up flags by exact string match and decides from two environment lookups whether
 * GDK_BACKEND must be set.
 */
#include "run/flags.hpp"

#include "sys/linux/command_line.hpp"

namespace qm::run {

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
    for (const auto& arg : args) {
        if (arg == flag) return true;
    }
    return false;
}

bool has_flag(std::string_view flag) { return has_flag(sys::linux::command_line(), flag); }

std::optional<std::string> gdk_backend_to_set(const EnvLookup& env) {
    // Example: GDK_BACKEND unset and DISPLAY=":0" give "x11".
    if (!env("GDK_BACKEND") && env("DISPLAY")) return "x11";
    return std::nullopt;
}

}  // namespace qm::run
