#include "rt/async_mutex.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::rt {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    std::shared_ptr<Event> wake;
    {
        std::lock_guard lock(m_);
        if (!held_) {
            held_ = true;
            co_return Guard(this);
        }
        wake = std::make_shared<Event>();
        waiters_.push_back(wake);
    }
    // The releaser hands the lock over directly: when the wake arrives, the
    // lock is ours.
    struct Abandon {
        AsyncMutex* self;
        std::shared_ptr<Event> wake;
        bool done = false;
        ~Abandon() {
            if (done) return;
            // Cancelled while waiting: leave the queue, or pass the lock on
            // when it was already handed to us.
            std::unique_lock lock(self->m_);
            for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
                if (*it == wake) {
                    self->waiters_.erase(it);
                    return;
                }
            }
            lock.unlock();
            self->release();
        }
    } abandon{this, wake};
    co_await wake->wait();
    abandon.done = true;
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (held_) return Guard();
    held_ = true;
    return Guard(this);
}

void AsyncMutex::release() {
    std::shared_ptr<Event> next;
    {
        std::lock_guard lock(m_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->notify();
}

}  // namespace qm::rt
