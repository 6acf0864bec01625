// Where the program keeps its per-user runtime files (the single-instance
// socket, the record of a loosened reverse-path filter): the user's runtime
// folder, else the shared temporary folder with the user id in each name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/env.hpp"

namespace qm::sys::linux {

// XDG_RUNTIME_DIR joined with "quillmarrow<suffix>" when the variable is set
// (also when empty); else the temporary folder (TMPDIR when set, also when
// empty, else "/tmp") joined with "quillmarrow-<uid><suffix>".
std::filesystem::path runtime_file(const EnvLookup& env, uint32_t uid, std::string_view suffix);
// The same for the process's environment and real user id.
std::filesystem::path runtime_file(std::string_view suffix);

}  // namespace qm::sys::linux
