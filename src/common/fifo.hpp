// A first-in first-out queue that holds no memory until something is put in
// it. std::deque allocates a block and its map as it is made, which every
// idle connection would carry for nothing; here the elements sit in one
// vector read from a moving head. The vector is reused from its start once
// the queue runs empty, and the part already read is dropped once it is as
// long as the unread part, so a queue that never runs empty does not grow
// for good and each element is moved at most once on average.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace qm {

template <class T>
class Fifo {
public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    T& operator[](size_t i) { return items_[head_ + i]; }
    void push_back(T value) { items_.push_back(std::move(value)); }

    void pop_front() {
        // What the element holds (a buffer) goes now, as with a deque.
        { [[maybe_unused]] T gone = std::move(items_[head_]); }
        if (++head_ == items_.size()) {
            clear();
        } else if (head_ >= kDropReadFrom && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }

    auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return items_.end(); }

private:
    // Below this many read elements, dropping them is not worth a move.
    static constexpr size_t kDropReadFrom = 32;
    std::vector<T> items_;
    size_t head_ = 0;
};

}  // namespace qm
