// An asynchronous lock: waiting for it suspends the coroutine instead of
// blocking the thread, waiters are served in arrival order, and it may be
// held across awaits.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "rt/event.hpp"

namespace qm::rt {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        explicit operator bool() const { return m_ != nullptr; }
        void unlock() {
            if (m_) std::exchange(m_, nullptr)->release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    // Resolves with the lock held. Cancellable while waiting.
    asio::awaitable<Guard> lock();
    // The lock when it is free now, else an empty guard.
    Guard try_lock();

private:
    void release();

    std::mutex m_;
    bool held_ = false;
    std::deque<std::shared_ptr<Event>> waiters_;
};

}  // namespace qm::rt
