// A wake-up with one stored permit, safe to raise from any thread: `notify`
// wakes the first waiter or, when nobody waits, keeps a permit for the next
// wait; `close` wakes every waiter now and every later wait at once. A wait
// is cancellable: a cancelled waiter leaves the queue and the event stays as
// it was. This is the one primitive under the notification, the watch
// channel, the task handles, the asynchronous lock and the stack's streams.
//
// `wait` reports a cancellation by throwing, which suits a task that is being
// torn down; `async_wait` reports it as operation_aborted, for waits that
// lose a race as part of normal work (a deadline, one branch of several).
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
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

    // Completes with no error when notified (taking the permit) or closed,
    // and with operation_aborted when cancelled. The handler runs on its own
    // executor, or on `ex` when it has none (a deferred operation in a group).
    template <class Executor, class Token>
    auto async_wait(const Executor& ex, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code)>(
            [this](auto handler, const Executor& fallback) { this->start(std::move(handler), fallback); }, token, ex);
    }

    // Resolves when notified (taking the permit) or closed; throws
    // operation_aborted when cancelled.
    asio::awaitable<void> wait() { return async_wait(asio::system_executor(), asio::use_awaitable); }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Runs the waiter's handler on its own executor; called once.
        virtual void complete(std::unique_ptr<Waiter> self, asio::error_code ec) = 0;
    };

    template <class Handler, class Executor>
    struct Op final : Waiter {
        Op(Handler h, const Executor& ex) : handler(std::move(h)), fallback(ex) {}
        Handler handler;
        Executor fallback;
        void complete(std::unique_ptr<Waiter> self, asio::error_code ec) override {
            auto ex = asio::get_associated_executor(handler, fallback);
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

    template <class Handler, class Executor>
    void start(Handler handler, const Executor& fallback) {
        std::unique_lock lock(mutex_);
        if (permit_ || closed_) {
            if (!closed_) permit_ = false;
            lock.unlock();
            auto op = std::make_unique<Op<Handler, Executor>>(std::move(handler), fallback);
            auto* raw = op.get();
            raw->complete(std::move(op), {});
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_unique<Op<Handler, Executor>>(std::move(handler), fallback);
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
