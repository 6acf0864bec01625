/*
 * Picks the path of a per-user runtime file from an environment lookup and a user id.
 */
#include "sys/linux/runtime_dir.hpp"

#include <unistd.h>

#include <string>

namespace qm::sys::linux {

std::filesystem::path runtime_file(const EnvLookup& env, uint32_t uid, std::string_view suffix) {
    if (auto runtime = env("XDG_RUNTIME_DIR")) {
        return std::filesystem::path(*runtime) / ("quillmarrow" + std::string(suffix));
    }
    // The uid keeps users apart in a shared folder: uid 1000 and suffix ".sock" give
    // "/tmp/quillmarrow-1000.sock".
    std::filesystem::path tmp = env("TMPDIR").value_or("/tmp");
    return tmp / ("quillmarrow-" + std::to_string(uid) + std::string(suffix));
}

std::filesystem::path runtime_file(std::string_view suffix) { return runtime_file(&env_var, ::getuid(), suffix); }

}  // namespace qm::sys::linux
