#include "engine/flows.hpp"

namespace qm::engine {

void Flow::abort() {
    std::lock_guard lock(abort_mutex_);
    if (abort_handle_) abort_handle_->abort();
}

std::shared_ptr<Flow> Flows::open(uint8_t proto, SocketAddr source, SocketAddr destination) {
    uint64_t id = next_id_.fetch_add(1);
    auto flow = std::make_shared<Flow>(id, proto, source, destination);
    std::lock_guard lock(mutex_);
    table_.insert_or_assign(id, flow);
    return flow;
}

void Flows::close(uint64_t id) {
    std::lock_guard lock(mutex_);
    table_.erase(id);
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

asio::awaitable<void> spawn_flow(FlowGuard guard, asio::awaitable<void> handler) { co_await std::move(handler); }

}  // namespace qm::engine
