/*
 * Keeps live flows in one table under a mutex. It counts UDP entries, and those marked for
 * eviction, so that make_room_for_udp can abort the least recently active UDP flows before a new
 * one opens. FlowGuard's destructor calls close, and the removal that empties the table raises the
 * event that emptied waits on. Aborts work on a snapshot, so abort handles run without the table
 * lock.
 */
#include "engine/flows.hpp"

#include <algorithm>

namespace qm::engine {

void Flow::abort() {
    std::lock_guard lock(abort_mutex_);
    if (abort_handle_) abort_handle_->abort();
}

// For example, 100000 open files gives 25000, which is capped at 4096; 40 gives 10, which is
// raised to 16.
size_t udp_flow_limit(uint64_t open_files) {
    constexpr uint64_t kFewest = 16;
    return static_cast<size_t>(std::clamp<uint64_t>(open_files / 4, kFewest, kMaxUdpFlows));
}

std::shared_ptr<Flow> Flows::open(uint8_t proto, SocketAddr source, SocketAddr destination) {
    uint64_t id = next_id_.fetch_add(1);
    auto flow = std::make_shared<Flow>(id, proto, source, destination);
    std::lock_guard lock(mutex_);
    auto [it, fresh] = table_.insert_or_assign(id, flow);
    if (fresh && proto == kProtoUdp) ++udp_entries_;
    return flow;
}

void Flows::close(uint64_t id) {
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(id);
        if (it == table_.end()) return;
        if (it->second->proto == kProtoUdp) {
            --udp_entries_;
            // An evicted flow that leaves also frees its place in udp_evicting_, so a table that
            // was full takes new UDP flows again.
            if (it->second->evicted_) --udp_evicting_;
        }
        table_.erase(it);
        empty = table_.empty();
    }
    // Notified outside the lock; emptied rechecks len(), so a stale permit only costs one more
    // loop.
    if (empty) emptied_.notify();
}

asio::awaitable<void> Flows::emptied() {
    while (len() > 0) co_await emptied_.wait();
}

Flows::UdpRoom Flows::make_room_for_udp() {
    UdpRoom room;
    auto& victims = room.evicted;
    {
        std::lock_guard lock(mutex_);
        if (udp_evicting_ >= udp_limit_) {
            room.full = true;
            return room;
        }
        const size_t live = udp_entries_ - udp_evicting_;
        if (live < udp_limit_) return room;
        const size_t batch = std::max<size_t>(1, udp_limit_ / 8);
        // With a limit of 4096 and 4096 live flows, batch is 512 and want is 512, so the 512 least
        // recently active flows are marked.
        const size_t want = live - udp_limit_ + batch;
        std::vector<std::pair<int64_t, Flow*>> candidates;
        candidates.reserve(live);
        for (const auto& [id, flow] : table_) {
            if (flow->proto != kProtoUdp || flow->evicted_) continue;
            candidates.emplace_back(flow->last_active_.load(std::memory_order_relaxed), flow.get());
        }
        const size_t n = std::min(want, candidates.size());
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < n; ++i) {
            Flow* flow = candidates[i].second;
            flow->evicted_ = true;
            ++udp_evicting_;
            victims.push_back(table_.at(flow->id));
        }
    }
    // Aborted once the lock is released; each flow stays in the table until its guard closes it.
    for (const auto& flow : victims) flow->abort();
    return room;
}

size_t Flows::len() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

std::vector<std::shared_ptr<Flow>> Flows::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Flow>> out;
    out.reserve(table_.size());
    for (const auto& [id, flow] : table_) out.push_back(flow);
    return out;
}

void Flows::set_abort(uint64_t id, rt::AbortHandle handle) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    std::lock_guard flow_lock(it->second->abort_mutex_);
    it->second->abort_handle_ = std::move(handle);
}

void Flows::abort_all() {
    for (const auto& flow : snapshot()) flow->abort();
}

size_t Flows::abort_on_link(std::string_view link_id) {
    size_t count = 0;
    for (const auto& flow : snapshot()) {
        auto id = flow->link_id.get();
        if (!id || *id != link_id) continue;
        // The exchange counts a flow once across repeated link losses. UDP tasks are cancelled
        // outright, and TCP relays are signalled so they reset both sides.
        if (flow->closing.exchange(true)) continue;
        if (flow->proto == kProtoUdp) {
            flow->abort();
        } else {
            flow->close_signal.notify_one();
        }
        ++count;
    }
    return count;
}

// As a coroutine parameter, the guard lives in the frame and closes the flow when the frame goes,
// on return or on cancellation.
asio::awaitable<void> spawn_flow(FlowGuard guard, asio::awaitable<void> handler) { co_await std::move(handler); }

}  // namespace qm::engine
