// Whole IP packets from the fragments applications send: a UDP datagram (or
// an echo request) larger than the adapter's MTU reaches the device in
// pieces. Up to kSlots packets are put together at a time, each within
// kTimeoutMs of its first piece, the oldest giving way to a new one. A piece
// that overlaps another, reaches past the largest possible packet or
// contradicts the known end ends its packet. Each slot's buffer is made at
// its first use and kept: nothing is allocated per packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/packet.hpp"

namespace qm::engine::stack_detail {

class Reassembly {
public:
    static constexpr size_t kSlots = 16;
    static constexpr int64_t kTimeoutMs = 5000;

    // Takes one fragment (parsed as one). Once the last missing piece is in,
    // returns the whole packet: a plain IP header (IPv4 without options, IPv6
    // without the headers that stood before the fragment header) and the
    // fragmentable part. The bytes stay valid until the next call.
    std::optional<std::span<uint8_t>> add(std::span<const uint8_t> packet, const packet::Parsed& parsed,
                                                int64_t now_ms);

    // Packets begun and not yet whole (those past the time-out included).
    size_t pending() const;

private:
    static constexpr size_t kHeadroom = 40;  // for the header put in front
    static constexpr size_t kMaxPart = 65535;

    struct Slot {
        bool used = false;
        uint8_t version = 0;
        uint8_t next = 0;
        uint32_t id = 0;
        std::array<uint8_t, 16> source{};
        std::array<uint8_t, 16> destination{};
        int64_t started = 0;
        size_t received = 0;  // bytes of the fragmentable part in
        size_t total = 0;     // its length once the last piece is in; 0 before
        std::vector<uint8_t> buffer;
        std::vector<uint64_t> filled;  // one bit per 8 bytes
    };

    Slot& slot_for(const packet::Parsed& parsed, int64_t now_ms);
    std::array<Slot, kSlots> slots_;
};

}  // namespace qm::engine::stack_detail
