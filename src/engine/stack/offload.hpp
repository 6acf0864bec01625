// How a packet the engine sends toward the applications goes to the device.
// The engine leaves the TCP checksum out: the pseudo-header sum goes in its
// field and the virtio header says where it is, for the kernel to complete. A
// segment longer than the connection's own size goes out as one packet that
// the kernel cuts into a train of segments of that size.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "engine/stack/flow_key.hpp"
#include "engine/tun_device.hpp"

namespace qm::engine::stack_detail {

// The segment size each application asked for, by flow as the engine sends
// it (its source is the application's destination), with the connection it
// belongs to (an old connection in TIME-WAIT and its successor share a key).
struct SegmentSize {
    uint16_t mss = 0;
    const void* owner = nullptr;
};
using SegmentSizes = std::unordered_map<FlowKey, SegmentSize, FlowKeyHash>;

// Payloads up to this size never need cutting.
inline constexpr size_t kMinMss = 536;

// The virtio header for the packet whose first piece is `head` (it holds the
// IP and TCP headers; the pseudo-header sum is written into it) and whose
// whole length is `total`. Packets other than TCP pass without offloads.
VnetHdr offload_header(std::span<uint8_t> head, size_t total, uint32_t mtu, const SegmentSizes& sizes);

}  // namespace qm::engine::stack_detail
