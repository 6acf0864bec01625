// A fixed grid of ticks for once-a-period work. The first tick completes at
// once; tick k completes at the creation time plus k periods, never earlier;
// ticks missed while the caller was busy complete back to back until the grid
// has caught up, so none is skipped and the grid never drifts.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "rt/time.hpp"

namespace qm::rt {

class Interval {
public:
    Interval(asio::any_io_executor ex, SteadyClock::duration period);

    // Waits for the next tick of the grid. A wait that is cancelled takes no
    // tick: the next wait is for the same one.
    asio::awaitable<void> tick();

private:
    asio::steady_timer timer_;
    const SteadyClock::duration period_;
    SteadyClock::time_point next_;
};

}  // namespace qm::rt
