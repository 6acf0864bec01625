/*
 * Fills a TUN configuration from the identity constants and creates a multi-queue device,
 * recasting any device error as kind other.
 */
#include "engine/adapter.hpp"

#include <string>

#include "engine/identity.hpp"

namespace qm::engine {

Result<TunDevice> create_adapter() {
    TunDevice::Config config;
    config.name = std::string(kAdapterName);
    config.address = kAdapterIpv4;
    config.netmask = kAdapterNetmask;
    config.mtu = kAdapterMtu;
    config.multi_queue = true;
    auto device = TunDevice::create(config);
    if (!device) {
        // The OS error code travels with the text.
        Error e(ErrorKind::Other, device.error().text);
        e.os_code = device.error().os_code;
        return e;
    }
    return device;
}

}  // namespace qm::engine
