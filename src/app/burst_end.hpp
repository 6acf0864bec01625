// When the memory of a burst of flows is worth handing back to the system:
// once the number of open flows has fallen to a quarter of the highest it
// reached since the last time, and by at least kAtLeast flows. A few flows'
// memory is not worth a pass over the heap; a burst's is, and a burst that
// closes in steps is followed down in a few passes.
#pragma once

#include <cstddef>

namespace qm::app {

class BurstEnd {
public:
    static constexpr size_t kAtLeast = 256;

    // Called once a tick with the flows open now; true when a burst has
    // ended since the last time it returned true.
    bool ended(size_t open_flows) {
        if (open_flows > peak_) peak_ = open_flows;
        if (peak_ - open_flows < kAtLeast || open_flows > peak_ / 4) return false;
        peak_ = open_flows;
        return true;
    }

private:
    size_t peak_ = 0;
};

}  // namespace qm::app
