// The capture routes that send every outgoing packet no more specific route
// claims into the adapter (two halves of each address space), the adapter's
// IPv6 address, and the clean-up of what an earlier run left behind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "sys/linux/routes.hpp"

namespace qm::engine {

struct CaptureRoute {
    IpAddr dest;
    uint8_t prefix = 0;
};

// In the order in which they are added, deleted and cleaned up.
extern const std::array<CaptureRoute, 4> kCaptureRoutes;

// How one route is added (sys::linux::Route::add; tests replace it).
using RouteAdder = std::function<Result<sys::linux::Route>(uint32_t index, const IpAddr& dest, uint8_t prefix)>;

// Gives the adapter of the index its IPv6 address, then adds the capture
// routes through it. The guards in order, or the first error: the routes added
// before it are deleted again in order (the address stays).
Result<std::vector<sys::linux::Route>> add_capture(uint32_t index, const RouteAdder& add_route = {});

// The refusal of a clean-up that found the adapter held; {} is the
// interface's name.
inline constexpr const char* kRunningElsewhere =
    "another instance of QuillMarrow is running here: its adapter \"{}\" is held by another process";

// Undoes what an earlier run left behind: deletes the capture routes of a
// leftover adapter (the first interface that passes the adapter test),
// logging each one deleted, and restores the reverse-path filters that a run
// which ended without stopping had loosened. The interface itself is left as
// it is. An adapter that a live process holds is no leftover: another
// instance runs in this network namespace, and the clean-up touches nothing
// and fails with kRunningElsewhere. Blocking.
Status clean_up_stale();

// Frees the adapter's name before a start: a persistent TUN device of that
// name that no process holds (left by a tool, or made by hand) is removed,
// with a debug record. A held device, or another kind of interface, stays;
// the creation then says what is there. Blocking; never fails.
void free_adapter_name();

}  // namespace qm::engine
