// A notification that keeps one stored permit: a notify while nobody waits is
// kept for the next wait, and any number of notifies before it count as one.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include "rt/wake.hpp"

namespace qm::rt {

class Notify {
public:
    explicit Notify(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

    // Wakes the waiter, or stores the permit. Safe from any thread.
    void notify_one() { detail::wake(channel_); }

    // Resolves once a permit is there, consuming it. Cancellable.
    asio::awaitable<void> notified();

private:
    detail::WakeChannel channel_;
};

}  // namespace qm::rt
