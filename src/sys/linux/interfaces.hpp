// The network-interface enumerator: what the kernel knows of each interface,
// read from getifaddrs, sysfs and the routing tables in procfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "sys/linux/sys_roots.hpp"

namespace qm::sys::linux {

inline constexpr uint32_t kIffUp = 0x1;
inline constexpr uint32_t kIffLoopback = 0x8;
inline constexpr uint32_t kIffRunning = 0x40;

enum class OperState { Up, Unknown, Other };
enum class InterfaceType { Ethernet, Ieee80211, Other };

template <class A>
struct Prefixed {
    A addr;
    uint8_t prefix = 0;
};

struct Gateways {
    std::vector<Ipv4Addr> ipv4;
    std::vector<Ipv6Addr> ipv6;
};

struct Interface {
    uint32_t index = 0;
    std::string name;
    std::optional<std::string> friendly_name;
    std::optional<std::string> description;
    uint32_t flags = 0;
    OperState oper_state = OperState::Other;
    std::vector<Prefixed<Ipv4Addr>> ipv4;
    std::vector<Prefixed<Ipv6Addr>> ipv6;
    std::optional<Gateways> gateway;
    InterfaceType type = InterfaceType::Other;
    std::optional<uint64_t> receive_speed;
    std::optional<uint64_t> transmit_speed;
};

// A default route (destination 0.0.0.0/0 or ::/0) as listed in procfs.
struct DefaultRoute {
    std::string device;
    IpAddr gateway;
    uint32_t metric = 0;
};

// Default routes of /proc/net/route and /proc/net/ipv6_route texts, in file
// order. Rejecting routes and routes that are not up are left out.
std::vector<DefaultRoute> parse_ipv4_default_routes(const std::string& text);
std::vector<DefaultRoute> parse_ipv6_default_routes(const std::string& text);

// Fills in what sysfs and procfs say of interfaces whose index, name, flags
// and addresses are already known: operational state, type, speed, gateways.
void annotate(std::vector<Interface>& interfaces, const SysRoots& roots);

// Every interface of the current network namespace, ordered by index.
std::vector<Interface> enumerate(const SysRoots& roots = SysRoots::system());

// Index of the interface that carries the system's default route: the IPv4
// default route with the lowest metric, else the IPv6 one; none without one.
std::optional<uint32_t> default_interface(const SysRoots& roots = SysRoots::system());

}  // namespace qm::sys::linux
