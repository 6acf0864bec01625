/*
 * Recognises the program's own adapter, even one left by an earlier run, by its name, its friendly
 * name or its fixed IPv4 address.
 */
#include "engine/identity.hpp"

namespace qm::engine {

bool is_tun(const sys::linux::Interface& itf) {
    if (itf.name == kAdapterName) return true;
    if (itf.friendly_name && *itf.friendly_name == kAdapterName) return true;
    for (const auto& a : itf.ipv4) {
        if (a.addr == kAdapterIpv4) return true;
    }
    return false;
}

}  // namespace qm::engine
