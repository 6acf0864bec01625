// A notification that keeps one stored permit: a notify while nobody waits is
// kept for the next wait, and any number of notifies before it count as one.
#pragma once

#include <asio/awaitable.hpp>
#include <utility>

#include "rt/event.hpp"

namespace qm::rt {

class Notify {
public:
    Notify() = default;

    // Wakes the waiter, or stores the permit. Safe from any thread.
    void notify_one() { event_.notify(); }

    // Resolves once a permit is there, consuming it. Cancellable (throws).
    asio::awaitable<void> notified() { return event_.wait(); }

    // The same as an operation that reports a cancellation as
    // operation_aborted; its handler runs on `ex` unless it has an executor.
    template <class Executor, class Token>
    auto async_notified(const Executor& ex, Token&& token) {
        return event_.async_wait(ex, std::forward<Token>(token));
    }

private:
    Event event_;
};

}  // namespace qm::rt
