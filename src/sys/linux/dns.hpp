// The adapter's DNS servers in systemd-resolved, set through its command-line
// tool `resolvectl` together with the routing domain "~.". Only root may do
// this; any other process is refused before a child is started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace qm::sys::linux::dns {

// Sets the servers (in order) as the DNS servers of the interface of the
// index, then "~." as its routing domain; the domain is not set when setting
// the servers failed.
Status set_dns(uint32_t index, const std::vector<IpAddr>& servers);

// Runs `resolvectl` (found through PATH) with the arguments and waits for it.
// A non-zero exit becomes "resolvectl <arguments>: <its standard error>".
Status resolvectl(const std::vector<std::string>& args);

namespace detail {
// set_dns for a process whose effective user id is `euid`.
Status set_dns(uid_t euid, uint32_t index, const std::vector<IpAddr>& servers);
}  // namespace detail

}  // namespace qm::sys::linux::dns
