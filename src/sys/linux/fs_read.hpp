// Small helpers for reading sysfs and procfs files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::sys::linux {

// The whole file as bytes; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Whether something exists at the path (its metadata can be read).
bool path_exists(const std::filesystem::path& path);

}  // namespace qm::sys::linux
