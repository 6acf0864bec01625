// Small helpers for reading sysfs and procfs files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::sys::linux {

// The most a file is read into memory: far above any file read here (a
// socket table of a machine with 100,000 sockets is 15 MB), and a bound on
// what a runaway one costs.
inline constexpr size_t kReadLimit = size_t{64} << 20;

// The whole file as bytes, read to its end; none when it cannot be read or
// holds more than `limit` bytes.
std::optional<std::string> read_file(const std::filesystem::path& path, size_t limit = kReadLimit);

// Whether something exists at the path (its metadata can be read).
bool path_exists(const std::filesystem::path& path);

}  // namespace qm::sys::linux
