// A flow's four-tuple as a fixed value with a keyed hash, for the stack's
// tables that are looked up per packet: building and hashing it never
// allocate.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "common/addr.hpp"
#include "common/siphash.hpp"

namespace qm::engine::stack_detail {

struct FlowKey {
    std::array<uint8_t, 16> source{};
    std::array<uint8_t, 16> destination{};
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint8_t family = 0;  // 4 or 6

    friend bool operator==(const FlowKey&, const FlowKey&) = default;

    // From addresses as they stand in an IP header (4 or 16 bytes each).
    static FlowKey of(const uint8_t* source, const uint8_t* destination, size_t address_length, uint16_t source_port,
                      uint16_t destination_port) {
        FlowKey k;
        std::memcpy(k.source.data(), source, address_length);
        std::memcpy(k.destination.data(), destination, address_length);
        k.source_port = source_port;
        k.destination_port = destination_port;
        k.family = address_length == 4 ? 4 : 6;
        return k;
    }

    static FlowKey of(const SocketAddr& source, const SocketAddr& destination) {
        if (source.ip.is_v4()) {
            auto a = source.ip.to_v4().to_bytes(), b = destination.ip.to_v4().to_bytes();
            return of(a.data(), b.data(), 4, source.port, destination.port);
        }
        auto a = source.ip.to_v6().to_bytes(), b = destination.ip.to_v6().to_bytes();
        return of(a.data(), b.data(), 16, source.port, destination.port);
    }
};

// Applications choose every part of a flow's tuple: under a hash they could
// compute, they could pick thousands of flows that share one bucket and
// make each of their packets walk them all. Each start draws a key of its
// own (Core::open_engine); a default-made hash has the zero key, fit only
// for tables nobody else fills.
struct FlowKeyHash {
    SipKey key;

    size_t operator()(const FlowKey& k) const noexcept {
        uint64_t words[5];
        words[0] = uint64_t{k.family} << 32 | uint64_t{k.source_port} << 16 | k.destination_port;
        if (k.family == 4) {
            uint32_t source, destination;
            std::memcpy(&source, k.source.data(), 4);
            std::memcpy(&destination, k.destination.data(), 4);
            words[1] = uint64_t{source} << 32 | destination;
            return static_cast<size_t>(siphash13(key, words, 2));
        }
        std::memcpy(words + 1, k.source.data(), 16);
        std::memcpy(words + 3, k.destination.data(), 16);
        return static_cast<size_t>(siphash13(key, words, 5));
    }
};

}  // namespace qm::engine::stack_detail
