// The settings the engine gives its user-space stack.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

#include "engine/stack/stack.hpp"

namespace qm::engine {

inline StackConfig stack_config() {
    StackConfig c;
    c.mtu = 1500;
    c.udp_timeout = std::chrono::seconds(60);
    c.tcp_timeout = std::chrono::seconds(1800);
    c.tcp_send_limit = 262144;
    c.tcp_send_buffer = 262144;
    c.listener_idle = std::chrono::seconds(10);
    return c;
}

// How many packet tasks (each a thread, a queue of the adapter and an engine
// of its own) the stack runs on a machine with this many cores: half of them,
// so that the workers relaying the flows keep the other half; two from two
// cores up; at most as many engines as are linked in.
inline size_t packet_tasks(size_t cores) {
    if (cores <= 1) return 1;
    return std::min<size_t>(std::max<size_t>(cores / 2, 2), Stack::max_packet_tasks());
}

// The cores this process may run on.
inline size_t usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace qm::engine
