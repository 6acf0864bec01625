// The settings the engine gives its user-space stack.
#pragma once

#include "engine/stack/stack.hpp"

namespace qm::engine {

inline StackConfig stack_config() {
    StackConfig c;
    c.mtu = 1500;
    c.udp_timeout = std::chrono::seconds(60);
    c.tcp_timeout = std::chrono::seconds(1800);
    c.tcp_send_limit = 262144;
    c.tcp_send_buffer = 262144;
    return c;
}

}  // namespace qm::engine
