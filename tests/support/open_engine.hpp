// A stack's engine driven on the test's thread, without its packet task, as
// the fuzz target drives it: the test hands it packets one at a time, and
// everything the engine does about a packet is done when send returns.
#pragma once

#include <memory>
#include <optional>

#include "common/fd.hpp"
#include "engine/stack/core.hpp"
#include "support/packets.hpp"

namespace qmtest {

struct OpenEngine {
    explicit OpenEngine(qm::engine::StackConfig config = {});
    ~OpenEngine();
    OpenEngine(const OpenEngine&) = delete;
    OpenEngine& operator=(const OpenEngine&) = delete;

    // An application's packet, through the stack's whole input path (with
    // the commands its streams posted taken first).
    void send(const packets::Bytes& packet);
    // The next packet the stack wrote to the device, if any is left.
    std::optional<packets::Bytes> receive();
    // The next TCP stream the stack handed out, if any.
    std::optional<qm::engine::TcpStream> accept();

    qm::UniqueFd peer;
    std::shared_ptr<qm::engine::stack_detail::Core> core;
};

}  // namespace qmtest
