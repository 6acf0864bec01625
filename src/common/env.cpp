/*
 * Reads the process environment, copying the value out of getenv's storage.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace qm {

std::optional<std::string> env_var(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace qm
