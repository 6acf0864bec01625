// The path of the running executable, as the kernel records it.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace qm::sys::linux {

Result<std::filesystem::path> current_exe();

}  // namespace qm::sys::linux
