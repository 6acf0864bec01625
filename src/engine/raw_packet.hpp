// A packet of a transport protocol the user-space stack does not terminate
// (ICMP and the like), as the accept loop receives it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace qm::engine {

struct RawPacket {
    IpAddr source;
    IpAddr destination;
    uint8_t protocol = 0;          // the IP protocol number (IPv6: the final next header)
    std::vector<uint8_t> payload;  // the IP payload, e.g. the ICMP message
    // Delivers a payload to the application as a packet of the same protocol
    // from the destination address to the source address. Safe from any thread.
    std::function<Status(std::span<const uint8_t>)> send_back;
};

}  // namespace qm::engine
