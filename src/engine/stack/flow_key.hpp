// A flow's four-tuple as a fixed value with a hash, for the stack's tables
// that are looked up per packet: building it never allocates.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/addr.hpp"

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

struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const noexcept {
        // FNV-1a over the 16-byte address words, folded with the ports.
        uint64_t words[4];
        std::memcpy(words, k.source.data(), 16);
        std::memcpy(words + 2, k.destination.data(), 16);
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint64_t w : words) h = (h ^ w) * 0x100000001b3ull;
        h = (h ^ (uint64_t{k.source_port} << 16 | k.destination_port | uint64_t{k.family} << 32)) * 0x100000001b3ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

}  // namespace qm::engine::stack_detail
