// Weighted, optionally adaptive choice among the links that may carry a new
// flow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm::net::balancer {

// A peak at or above this counts as a measured capacity (bytes per second).
inline constexpr uint64_t kCapacityThreshold = 262144;

struct Candidate {
    std::string_view id;
    uint64_t peak_rx = 0;  // decaying peak receive rate, bytes per second
    uint32_t weight = 5;
    uint32_t load = 0;  // active plus new flows
};

// The measured peaks of the candidates that have one, in candidate order.
std::vector<double> capacities(std::span<const Candidate> candidates);

// The winner's id: the greatest weighted capacity per (load + 1); ties go to
// the greater weighted capacity, then to the bytewise smaller id.
std::optional<std::string_view> pick(std::span<const Candidate> candidates, bool adaptive);

}  // namespace qm::net::balancer
