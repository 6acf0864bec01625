// A wake-up with one stored permit, safe to raise from any thread: `notify`
// wakes the first waiter or, when nobody waits, keeps a permit for the next
// wait; `close` wakes every waiter now and every later wait at once. A wait
// is cancellable: a cancelled waiter leaves the queue and the event stays as
// it was. This is the one primitive under the notification, the watch
// channel, the task handles, the asynchronous lock and the stack's streams.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <mutex>

namespace qm::rt {

class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void notify();
    void close();
    bool closed() const;

    // Resolves when notified (taking the permit), closed, or cancelled.
    asio::awaitable<void> wait() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
            [this](auto handler) { start(std::move(handler)); }, asio::use_awaitable);
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Runs the waiter's handler on its own executor; called once.
        virtual void complete(std::unique_ptr<Waiter> self, asio::error_code ec) = 0;
    };

    template <class Handler>
    struct Op final : Waiter {
        explicit Op(Handler h) : handler(std::move(h)) {}
        Handler handler;
        void complete(std::unique_ptr<Waiter> self, asio::error_code ec) override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [self = std::move(self), ec]() mutable {
                auto* op = static_cast<Op*>(self.get());
                auto slot = asio::get_associated_cancellation_slot(op->handler);
                if (slot.is_connected()) slot.clear();
                Handler h = std::move(op->handler);
                self.reset();
                std::move(h)(ec);
            });
        }
    };

    template <class Handler>
    void start(Handler handler) {
        std::unique_lock lock(mutex_);
        if (permit_ || closed_) {
            if (!closed_) permit_ = false;
            lock.unlock();
            auto op = std::make_unique<Op<Handler>>(std::move(handler));
            auto* raw = op.get();
            raw->complete(std::move(op), {});
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_unique<Op<Handler>>(std::move(handler));
        Waiter* raw = op.get();
        waiters_.push_back(std::move(op));
        lock.unlock();
        if (slot.is_connected()) {
            slot.assign([this, raw](asio::cancellation_type) { cancel(raw); });
        }
    }

    void cancel(Waiter* w);

    mutable std::mutex mutex_;
    bool permit_ = false;
    bool closed_ = false;
    std::list<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace qm::rt
