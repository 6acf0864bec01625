// Work handed to the GTK main loop from any thread. GTK may only be touched
// on the thread that runs its loop; every call of the application handle
// that comes from a worker or listener thread goes through here and, where
// it has an answer, waits for it.
//
// Once the loop has ended the queue is closed: work still waiting and work
// posted later is abandoned, and callers waiting for an answer get their
// fallback at once. Nothing can then hang on a loop that will never run
// again (the exit hook blocks the main thread while workers still publish).
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace qm::shell {

class MainQueue {
public:
    // The calling thread becomes the main thread.
    MainQueue();
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    bool on_main_thread() const { return std::this_thread::get_id() == main_; }

    // Runs `work` on the main loop later (also when called on it); false,
    // and `work` dropped, once the queue is closed.
    bool post(std::function<void()> work);

    // Runs `work` on the main loop and returns its answer: directly when
    // called there, else after waiting. `fallback` when the queue is closed.
    template <class F, class R = std::invoke_result_t<F&>>
    R call(F work, R fallback) {
        if (on_main_thread()) return work();
        auto promise = std::make_shared<std::promise<R>>();
        auto answer = promise->get_future();
        auto item = std::make_shared<Item>();
        item->run = [promise, work = std::move(work)]() mutable { promise->set_value(work()); };
        item->abandon = [promise, fallback]() mutable { promise->set_value(std::move(fallback)); };
        if (!push(item)) return fallback;
        return answer.get();
    }

    // Abandons waiting work and refuses new work. Main thread.
    void close();

private:
    struct Item {
        std::function<void()> run;
        std::function<void()> abandon;
    };
    bool push(std::shared_ptr<Item> item);
    static int drain(void* self);

    std::thread::id main_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Item>> items_;
    bool closed_ = false;
    unsigned source_ = 0;
};

}  // namespace qm::shell
