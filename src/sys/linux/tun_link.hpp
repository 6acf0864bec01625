// What the kernel tells of a TUN or TAP interface over rtnetlink: how it was
// made and how many descriptors have it open. A device that exists with
// none open is one left persistent after its process ended; with one or
// more, a live process holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace qm::sys::linux {

struct TunLink {
    bool tap = false;
    bool multi_queue = false;
    bool persistent = false;
    // Queues attached by open descriptors, disabled ones included.
    uint32_t attached = 0;

    bool held() const { return attached > 0; }
};

// The TUN facts in a link message (an RTM_NEWLINK reply, netlink header
// included). None when the message is no link message or the link is no TUN
// or TAP device. Kernels older than 4.15 report no queue counts: a device
// that is not persistent, or whose carrier is on, then counts one queue.
std::optional<TunLink> parse_tun_link(std::span<const uint8_t> message);

// Asks the kernel about the interface with the index. None when it is no
// TUN or TAP device; an error when it cannot be asked (kind not found when
// the interface is gone).
Result<std::optional<TunLink>> tun_link(uint32_t index);

// Removes a persistent device that no process holds, so that its name is
// free again: attaches to it the way it was made, makes it non-persistent
// and lets go, which deletes it. A device that a process holds stays, and
// so does one that was made differently from what `link` says.
Status remove_unheld_tun(const std::string& name, const TunLink& link);

}  // namespace qm::sys::linux
