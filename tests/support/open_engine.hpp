// A stack's core with its engine opened on the test's thread and no packet
// task: what a start sets up (the hash keys of its tables) without traffic.
// The device is one end of a socket pair nobody reads.
#pragma once

#include <memory>

#include "common/fd.hpp"
#include "engine/stack/core.hpp"

namespace qmtest {

struct OpenEngine {
    OpenEngine();
    ~OpenEngine();
    OpenEngine(const OpenEngine&) = delete;
    OpenEngine& operator=(const OpenEngine&) = delete;

    qm::UniqueFd peer;
    std::shared_ptr<qm::engine::stack_detail::Core> core;
};

}  // namespace qmtest
