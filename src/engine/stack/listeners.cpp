#include "engine/stack/listeners.hpp"

#include <malloc.h>

#include <algorithm>

#include "engine/stack/lwip_glue.hpp"

namespace qm::engine::stack_detail {

tcp_pcb* Listeners::attempt(uint16_t port, int64_t now) {
    auto it = by_port_.find(port);
    if (it == by_port_.end()) {
        tcp_pcb* pcb = listen_on(port);
        if (!pcb) return nullptr;
        it = by_port_.emplace(port, Entry{pcb, now}).first;
    }
    it->second.used = now;
    due_ = std::min(due_, now + idle_ms_);
    return it->second.pcb;
}

size_t Listeners::sweep(int64_t now) {
    if (now < due_) return 0;
    // A block on the port (a handshake under way, a connection, one closing)
    // keeps its listener: the handshake needs it to complete, and the others
    // are likely to be followed by more attempts. So does one in TIME-WAIT:
    // the engine would bind no new listener to the port it holds, and every
    // attempt on the port would be reset until the block goes.
    const auto& engine = lw();
    busy_.reset();
    for (tcp_pcb* pcb = *engine.active_pcbs; pcb; pcb = pcb->next) busy_.set(pcb->local_port);
    for (tcp_pcb* pcb = *engine.time_wait_pcbs; pcb; pcb = pcb->next) busy_.set(pcb->local_port);
    int64_t oldest = INT64_MAX;
    size_t closed = 0;
    for (auto it = by_port_.begin(); it != by_port_.end();) {
        auto& entry = it->second;
        if (busy_.test(it->first)) entry.used = now;
        if (now - entry.used >= idle_ms_) {
            engine.tcp_close(entry.pcb);
            it = by_port_.erase(it);
            ++closed;
            continue;
        }
        oldest = std::min(oldest, entry.used);
        ++it;
    }
    due_ = oldest == INT64_MAX ? INT64_MAX : oldest + idle_ms_;
    // After a scan the table's buckets would stay sized for every port.
    if (closed > 0 && by_port_.size() < by_port_.bucket_count() / 8) by_port_.rehash(0);
    // The allocator keeps what a scan's connections and listeners freed in
    // its arenas, resident, for the program's life: once a scan's worth of
    // listeners has gone, or the rest of one, that goes back to the system.
    // The few listeners of everyday use come and go without this.
    unreturned_ += closed;
    if (closed > 0 && (unreturned_ >= kReturnAfter || (unreturned_ >= kScan && by_port_.size() < kFew))) {
        ::malloc_trim(0);
        unreturned_ = 0;
    }
    return closed;
}

void Listeners::close_all() {
    for (auto& [port, entry] : by_port_) lw().tcp_close(entry.pcb);
    by_port_.clear();
    due_ = INT64_MAX;
}

}  // namespace qm::engine::stack_detail
