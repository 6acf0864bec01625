/*
 * Implements the bounded oldest-first list over entries allocated once: free entries chain through
 * next, live ones link both ways from head (oldest) to tail (newest); add moves an entry from the
 * free chain to the tail, forget moves it back.
 */
#include "engine/stack/half_open.hpp"

namespace qm::engine::stack_detail {

// A limit of zero still gets one entry.
HalfOpen::HalfOpen(size_t limit) : pool_(limit == 0 ? 1 : limit) {
    for (auto& e : pool_) {
        e.next = free_;
        free_ = &e;
    }
}

void* HalfOpen::add(tcp_pcb* pcb) {
    Entry* e = free_;
    // No free entry: the pool is full.
    if (!e) return nullptr;
    free_ = e->next;
    e->pcb = pcb;
    e->prev = tail_;
    e->next = nullptr;
    if (tail_) {
        tail_->next = e;
    } else {
        head_ = e;
    }
    tail_ = e;
    ++size_;
    return e;
}

void HalfOpen::forget(void* entry) {
    auto* e = static_cast<Entry*>(entry);
    // A forgotten entry has a null pcb, so forgetting it twice does nothing.
    if (!e || !e->pcb) return;
    if (e->prev) {
        e->prev->next = e->next;
    } else {
        head_ = e->next;
    }
    if (e->next) {
        e->next->prev = e->prev;
    } else {
        tail_ = e->prev;
    }
    e->pcb = nullptr;
    e->prev = nullptr;
    e->next = free_;
    free_ = e;
    --size_;
}

}  // namespace qm::engine::stack_detail
