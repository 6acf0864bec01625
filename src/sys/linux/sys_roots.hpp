// Where the Linux facts are read from. Tests point these at fixture trees;
// the program uses the system's own folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm::sys::linux {

struct SysRoots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path proc = "/proc";
    std::filesystem::path udev = "/run/udev/data";
    // Interface name of an index; empty means the kernel's if_indextoname.
    std::function<std::optional<std::string>(uint32_t)> name_of;

    static const SysRoots& system();
};

}  // namespace qm::sys::linux
