// Discovery: which enumerated interfaces can be uplinks, and what the program
// knows of each.
#pragma once

#include <vector>

#include "net/links.hpp"
#include "sys/linux/interfaces.hpp"

namespace qm::net::links {

Discovered discover(std::vector<sys::linux::Interface> interfaces,
                    const sys::linux::SysRoots& roots = sys::linux::SysRoots::system());

}  // namespace qm::net::links
