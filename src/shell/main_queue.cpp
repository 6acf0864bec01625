/*
 * Implements the queue. post and call wrap work in an item, and push appends it under the mutex
 * and schedules a single GLib idle source. drain, run by the main loop, takes the whole batch and
 * runs it outside the lock. close shuts the queue and runs the abandon step of every item still
 * waiting.
 */
#include "shell/main_queue.hpp"

#include <glib.h>

namespace qm::shell {

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
    close();
    if (source_ != 0) g_source_remove(source_);
}

bool MainQueue::post(std::function<void()> work) {
    auto item = std::make_shared<Item>();
    item->run = std::move(work);
    return push(std::move(item));
}

bool MainQueue::push(std::shared_ptr<Item> item) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    // One idle source drains everything queued until it runs.
    if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    return true;
}

// The batch is swapped out and source_ cleared under the lock, so work pushed while the batch runs
// schedules a fresh source instead of waiting unseen.
int MainQueue::drain(void* data) {
    auto* self = static_cast<MainQueue*>(data);
    std::deque<std::shared_ptr<Item>> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->items_);
        self->source_ = 0;
    }
    for (auto& item : batch) item->run();
    return G_SOURCE_REMOVE;
}

void MainQueue::close() {
    std::deque<std::shared_ptr<Item>> left;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        left.swap(items_);
    }
    for (auto& item : left) {
        if (item->abandon) item->abandon();
    }
}

}  // namespace qm::shell
