// Socket owners from /proc: which process holds a socket bound to one of two
// given local addresses (the adapter's), found through the kernel's socket
// tables (/proc/net/tcp, tcp6, udp, udp6) and the processes' descriptor links,
// keyed by protocol and local port; and a process's short name.
//
// Nothing here fails: whatever cannot be read (a table, another user's
// descriptor folder, a process that has ended) is left out.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "sys/linux/sys_roots.hpp"

namespace qm::sys::linux::sockets {

// One row of a socket table.
struct SocketRow {
    uint64_t inode = 0;
    uint16_t port = 0;
    IpAddr address;

    friend bool operator==(const SocketRow&, const SocketRow&) = default;
};

// A socket as the connections list looks it up: its protocol and local port.
struct SocketKey {
    bool tcp = false;
    uint16_t port = 0;

    friend auto operator<=>(const SocketKey&, const SocketKey&) = default;
};

// Socket to the id of the process that owns it.
using SocketOwners = std::map<SocketKey, uint32_t>;

// The rows of one table's text, in file order; the header line and every
// line that does not parse are left out. Addresses are 8 (IPv4) or 32 (IPv6)
// hexadecimal digits, each group of 8 a 32-bit number whose bytes, least
// significant first, are the next four bytes of the address.
std::vector<SocketRow> parse_table(std::string_view text);

// The owners of TCP and UDP sockets bound to addr4 or addr6 (an IPv6 socket
// bound to addr4 in its IPv4-mapped form included), and of UDP sockets bound
// to the wildcard address of either family. The first process
// found holding a socket owns it. When no socket matches, /proc is not walked.
SocketOwners socket_owners(const Ipv4Addr& addr4, const Ipv6Addr& addr6, const SysRoots& roots = SysRoots::system());

// The process's name from its comm file, trailing white space removed; none
// when the process has gone or the name cannot be read as text.
std::optional<std::string> process_name(uint32_t pid, const SysRoots& roots = SysRoots::system());

}  // namespace qm::sys::linux::sockets
