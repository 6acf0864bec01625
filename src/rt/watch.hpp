// A single-value watch channel: one sender publishes values, any number of
// receivers read the newest one and wait for the next change. A receiver's
// wait reports "closed" once the sender is gone and nothing new is unseen.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/event.hpp"
#include "rt/time.hpp"

namespace qm::rt::watch {

namespace detail {

using Wake = rt::Event;

template <class T>
struct Shared {
    std::mutex mutex;
    T value;
    uint64_t version = 0;
    bool sender_alive = true;
    std::vector<std::weak_ptr<Wake>> wakes;

    explicit Shared(T v) : value(std::move(v)) {}

    // Wakes every live receiver; prunes the dead. Called with the mutex held.
    void wake_all(bool close) {
        size_t keep = 0;
        for (size_t i = 0; i < wakes.size(); ++i) {
            auto w = wakes[i].lock();
            if (!w) continue;
            if (close) w->close();
            else w->notify();
            if (keep != i) wakes[keep] = std::move(wakes[i]);
            ++keep;
        }
        wakes.resize(keep);
    }
    size_t receivers() {
        size_t n = 0;
        for (auto& w : wakes) n += !w.expired();
        return n;
    }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(asio::any_io_executor ex, T initial);

template <class T>
class Receiver {
public:
    Receiver(const Receiver& other) : Receiver(other.shared_, other.ex_, other.seen_) {}
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;

    // The current value, marked as seen.
    T borrow_and_update() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
        return shared_->value;
    }
    T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // Resolves true at the next value not yet seen (marking nothing), false
    // when the sender is gone. Cancellable.
    asio::awaitable<bool> changed() {
        for (;;) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->version != seen_) {
                    seen_ = shared_->version;
                    co_return true;
                }
                if (!shared_->sender_alive) co_return false;
            }
            co_await wake_->wait();
        }
    }

    enum class Wait { Changed, Closed, TimedOut };

    // Like `changed`, giving up at the deadline; throws nothing, so a loop
    // that wakes on a timer or a change pays nothing for the timer winning.
    asio::awaitable<Wait> changed_until(SteadyClock::time_point deadline) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->version != seen_) {
                    seen_ = shared_->version;
                    co_return Wait::Changed;
                }
                if (!shared_->sender_alive) co_return Wait::Closed;
            }
            asio::steady_timer timer(ex, deadline);
            auto [order, woke, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    wake_->async_wait(ex, asio::experimental::deferred), timer.async_wait(asio::experimental::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)timer_ec;
            // A wake-up: look again. Otherwise the deadline came, or the wait
            // was cancelled from outside, which the caller's next wait reports.
            if (order[0] != 0 || woke) co_return Wait::TimedOut;
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(asio::any_io_executor, U);
    template <class U>
    friend class Sender;

    Receiver(std::shared_ptr<detail::Shared<T>> shared, asio::any_io_executor ex, uint64_t seen)
        : shared_(std::move(shared)), ex_(ex), wake_(std::make_shared<detail::Wake>()), seen_(seen) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->sender_alive) shared_->wakes.push_back(wake_);
        else wake_->close();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    asio::any_io_executor ex_;
    std::shared_ptr<detail::Wake> wake_;
    uint64_t seen_ = 0;
};

template <class T>
class Sender {
public:
    Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)), ex_(std::move(o.ex_)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
            ex_ = std::move(o.ex_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Publishes a value and wakes the receivers. Returns false, storing
    // nothing, when no receiver is left.
    bool send(T value) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers() == 0) return false;
        shared_->value = std::move(value);
        ++shared_->version;
        shared_->wake_all(false);
        return true;
    }

    Receiver<T> subscribe() {
        uint64_t v;
        {
            std::lock_guard lock(shared_->mutex);
            v = shared_->version;
        }
        return Receiver<T>(shared_, ex_, v);
    }

    size_t receiver_count() {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(asio::any_io_executor, U);

    Sender(std::shared_ptr<detail::Shared<T>> s, asio::any_io_executor ex) : shared_(std::move(s)), ex_(ex) {}

    void release() {
        auto shared = std::move(shared_);
        if (!shared) return;
        std::lock_guard lock(shared->mutex);
        shared->sender_alive = false;
        shared->wake_all(true);
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    asio::any_io_executor ex_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(asio::any_io_executor ex, T initial) {
    auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
    Receiver<T> r(shared, ex, 0);
    return {Sender<T>(shared, ex), std::move(r)};
}

}  // namespace qm::rt::watch
