/*
 * Picks the link for a new flow by scoring each candidate as weight times capacity divided by load
 * plus one. In adaptive mode the capacity comes from measured receive peaks. Otherwise every
 * candidate's capacity is 1, so weight and load alone decide.
 */
#include "net/balancer.hpp"

#include <algorithm>

namespace qm::net::balancer {

std::vector<double> capacities(std::span<const Candidate> candidates) {
    std::vector<double> out;
    for (const auto& c : candidates) {
        if (c.peak_rx >= kCapacityThreshold) out.push_back(static_cast<double>(c.peak_rx));
    }
    return out;
}

std::optional<std::string_view> pick(std::span<const Candidate> candidates, bool adaptive) {
    if (candidates.empty()) return std::nullopt;

    double mean = 0;
    bool measured = false;
    if (adaptive) {
        auto peaks = capacities(candidates);
        if (!peaks.empty()) {
            double sum = 0;
            for (double p : peaks) sum += p;
            mean = sum / static_cast<double>(peaks.size());
            measured = true;
        }
    }

    const Candidate* best = nullptr;
    double best_score = 0, best_w = 0;
    for (const auto& c : candidates) {
        double capacity = 1.0;
        if (measured) {
            double own = static_cast<double>(c.peak_rx);
            // An unmeasured or idle candidate gets at least the mean of the measured peaks. With
            // peaks of 1 and 3 MB/s the mean is 2 MB/s, so an idle link measured at 1 MB/s is
            // scored as 2 MB/s.
            capacity = (c.peak_rx < kCapacityThreshold || c.load == 0) ? std::max(mean, own) : own;
        }
        // A weight of zero counts as one.
        double w = static_cast<double>(c.weight == 0 ? 1 : c.weight) * capacity;
        double score = w / (static_cast<double>(c.load) + 1.0);
        bool better = !best || score > best_score || (score == best_score && w > best_w) ||
                      (score == best_score && w == best_w && c.id < best->id);
        if (better) {
            best = &c;
            best_score = score;
            best_w = w;
        }
    }
    return best->id;
}

}  // namespace qm::net::balancer
