// The process's limit on open files. Every flow the program carries holds a
// socket, so the soft limit, which is often far below what the system
// allows, is raised to the hard limit at start.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace qm::sys::linux::limits {

// Raises the soft limit on open files to the hard limit; returns the soft
// limit in force afterwards.
Result<uint64_t> raise_open_files();

// The soft limit on open files now (the largest 64-bit value when unlimited).
uint64_t open_files();

}  // namespace qm::sys::linux::limits
