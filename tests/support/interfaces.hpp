// Interface facts for tests that hand the link list their own discoveries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "net/link.hpp"

namespace qmtest {

// An Ethernet interface with a display name and the description "NIC <index>".
inline qm::net::LinkInfo interface_info(uint32_t index, std::string name, bool online = true) {
    qm::net::LinkInfo info;
    info.name = std::move(name);
    info.description = "NIC " + std::to_string(index);
    info.kind = "ethernet";
    info.index = index;
    info.online = online;
    return info;
}

}  // namespace qmtest
