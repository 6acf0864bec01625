// Environment lookups. Code that reads environment variables takes an
// EnvLookup so tests can hand it a fixed table instead of the real
// environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm {

// The value of a variable, or none when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
std::optional<std::string> env_var(const std::string& name);

}  // namespace qm
