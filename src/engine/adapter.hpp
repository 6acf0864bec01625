// Creation of the program's TUN adapter with its fixed name, IPv4 address,
// netmask and MTU; the device comes up with them.
#pragma once

#include "common/error.hpp"
#include "engine/tun_device.hpp"

namespace qm::engine {

// Blocking. The device, or an error of kind other with the device layer's text.
Result<TunDevice> create_adapter();

}  // namespace qm::engine
