// The connections the engine holds between an application's SYN and the end
// of its handshake, oldest first, up to a bound: a burst of attempts that
// never complete (spoofed SYNs) displaces the oldest of them instead of
// growing without end, so established flows and new attempts go on. Entries
// come from a pool made once; nothing is allocated per attempt.
#pragma once

#include <cstddef>
#include <vector>

struct tcp_pcb;

namespace qm::engine::stack_detail {

class HalfOpen {
public:
    explicit HalfOpen(size_t limit);

    bool full() const { return size_ == pool_.size(); }
    size_t size() const { return size_; }
    // The block that has waited longest; nullptr when there is none.
    tcp_pcb* oldest() const { return head_ ? head_->pcb : nullptr; }

    // Files a new block (there must be room) and returns its entry.
    void* add(tcp_pcb* pcb);
    // Takes the entry out: its handshake completed or its block was freed.
    void forget(void* entry);

private:
    struct Entry {
        tcp_pcb* pcb = nullptr;
        Entry* prev = nullptr;
        Entry* next = nullptr;
    };
    std::vector<Entry> pool_;
    Entry* free_ = nullptr;  // unused entries, linked through next
    Entry* head_ = nullptr;  // oldest
    Entry* tail_ = nullptr;  // newest
    size_t size_ = 0;
};

}  // namespace qm::engine::stack_detail
