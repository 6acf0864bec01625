// Kernel routes and addresses over rtnetlink: each change is one request of
// its own on a fresh NETLINK_ROUTE socket, its message built byte by byte,
// followed by the kernel's acknowledgement. `Route` is the guard of one
// capture route through the adapter; releasing it deletes the route.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace qm::sys::linux {

namespace routes {

// Message types.
inline constexpr uint16_t kNewAddr = 20;   // RTM_NEWADDR
inline constexpr uint16_t kNewRoute = 24;  // RTM_NEWROUTE
inline constexpr uint16_t kDelRoute = 25;  // RTM_DELROUTE
inline constexpr uint16_t kGetRoute = 26;  // RTM_GETROUTE

// Route types.
inline constexpr uint8_t kRouteLocal = 2;  // RTN_LOCAL: delivered to this host

// Flags a request may carry; REQUEST and ACK are always added.
inline constexpr uint16_t kRequest = 0x1;
inline constexpr uint16_t kAck = 0x4;
inline constexpr uint16_t kCreateExclusive = 0x600;  // CREATE | EXCL

// Route scopes.
inline constexpr uint8_t kScopeLink = 253;
inline constexpr uint8_t kScopeNowhere = 255;

// The 16-byte netlink header (length, type, flags | REQUEST | ACK, sequence 1,
// port 0) followed by the body.
std::vector<uint8_t> message(uint16_t type, uint16_t flags, std::span<const uint8_t> body);

// An rtmsg for the main table, static protocol, unicast, with RTA_DST and
// RTA_OIF: 28 bytes for IPv4, 40 for IPv6.
std::vector<uint8_t> route_body(uint32_t index, const IpAddr& dest, uint8_t prefix, uint8_t scope);

// An ifaddrmsg without duplicate address detection, with IFA_LOCAL and
// IFA_ADDRESS both holding the address: 24 bytes for IPv4, 48 for IPv6.
std::vector<uint8_t> address_body(uint32_t index, const IpAddr& addr, uint8_t prefix);

// An rtmsg asking for the route to one address, with RTA_DST: 20 bytes for
// IPv4, 32 for IPv6.
std::vector<uint8_t> lookup_body(const IpAddr& dest);

// The route type in a reply to a lookup: none when its first message is not
// a route (an error, or fewer bytes than a route message).
std::optional<uint8_t> route_type(std::span<const uint8_t> reply);

// What the first message of a reply says: an acknowledgement is success, an
// error message the system error of its negated code, anything else (or
// fewer than 20 bytes) "unexpected netlink reply".
Status reply_status(std::span<const uint8_t> reply);

// Sends one request on a fresh socket and reads the first message of the
// reply into `reply` (a longer message is cut to its size); its length.
Result<size_t> exchange(uint16_t type, uint16_t flags, std::span<const uint8_t> body, std::span<uint8_t> reply);

// One complete exchange with the kernel.
Status request(uint16_t type, uint16_t flags, std::span<const uint8_t> body);

// Deletes the route; the kernel's error when it cannot (e.g. it is not there).
Status delete_route(uint32_t index, const IpAddr& dest, uint8_t prefix);

// Adds the address to the interface; an address already present counts as added.
Status add_unicast_address(uint32_t index, const IpAddr& addr, uint8_t prefix);

// Waits until packets to the address are delivered to this host. The kernel
// takes an IPv6 address into use in the background: until then the address
// can already be picked as a source, but packets to it are dropped. Fails
// when that has not happened within `limit`.
Status wait_until_local(const IpAddr& addr, std::chrono::milliseconds limit);

}  // namespace routes

// One capture route through the adapter. Move-only; the route is deleted when
// the guard goes away, and a failure to delete it then is dropped.
class Route {
public:
    // Adds the route; a route already present counts as added and its guard
    // deletes it like any other.
    static Result<Route> add(uint32_t index, const IpAddr& dest, uint8_t prefix);
    // Deletes a route left behind by an earlier run: true when it was deleted.
    static bool remove_stale(uint32_t index, const IpAddr& dest, uint8_t prefix);

    Route(Route&& other) noexcept;
    Route& operator=(Route&& other) noexcept;
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;
    ~Route();

    uint32_t index() const { return index_; }
    const IpAddr& dest() const { return dest_; }
    uint8_t prefix() const { return prefix_; }

private:
    Route(uint32_t index, const IpAddr& dest, uint8_t prefix) : index_(index), dest_(dest), prefix_(prefix), armed_(true) {}
    void release() noexcept;

    uint32_t index_ = 0;
    IpAddr dest_;
    uint8_t prefix_ = 0;
    bool armed_ = false;  // false once moved from
};

}  // namespace qm::sys::linux
