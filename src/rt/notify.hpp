// A notification that keeps one stored permit: a notify while nobody waits is
// kept for the next wait, and any number of notifies before it count as one.
#pragma once

#include <asio/awaitable.hpp>

#include "rt/event.hpp"

namespace qm::rt {

class Notify {
public:
    Notify() = default;

    // Wakes the waiter, or stores the permit. Safe from any thread.
    void notify_one() { event_.notify(); }

    // Resolves once a permit is there, consuming it. Cancellable.
    asio::awaitable<void> notified() { co_await event_.wait(); }

private:
    Event event_;
};

}  // namespace qm::rt
