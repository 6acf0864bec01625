/*
 * Implements the event's notify, close and cancel. Each of them changes the permit, the closed
 * flag or the waiter list under the mutex, then completes the removed waiters after the lock is
 * released, which posts their handlers to the waiters' executors.
 */
#include "rt/event.hpp"

namespace qm::rt {

void Event::notify() {
    std::unique_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        // After close, notify stores nothing, because every later wait already completes at once.
        if (closed_) return;
        if (waiters_.empty()) {
            // Several notifies with no waiter leave just this one permit.
            permit_ = true;
            return;
        }
        w = std::move(waiters_.front());
        waiters_.pop_front();
    }
    auto* raw = w.get();
    raw->complete(std::move(w), {});
}

void Event::close() {
    std::list<std::unique_ptr<Waiter>> all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Swapping the list out lets the waiters complete after the mutex is released.
        all.swap(waiters_);
    }
    for (auto& w : all) {
        auto* raw = w.get();
        raw->complete(std::move(w), {});
    }
}

bool Event::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Event::cancel(Waiter* w) {
    std::unique_ptr<Waiter> mine;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->get() == w) {
                mine = std::move(*it);
                waiters_.erase(it);
                break;
            }
        }
    }
    // Already completed by a notify: nothing to do.
    if (mine) mine->complete(std::move(mine), asio::error::operation_aborted);
}

}  // namespace qm::rt
