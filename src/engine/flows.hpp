// The flow table: one entry for every captured TCP or UDP flow whose task is
// alive, with its addresses, sniffed host, link, byte counters and the means
// of ending it early.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/set_once.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace qm::engine {

inline constexpr uint8_t kProtoTcp = 0;
inline constexpr uint8_t kProtoUdp = 1;

struct Flow {
    Flow(uint64_t id, uint8_t proto, SocketAddr source, SocketAddr destination)
        : id(id), proto(proto), source(source), destination(destination) {}

    const uint64_t id;
    const uint8_t proto;
    const SocketAddr source;       // the application's end
    const SocketAddr destination;  // the address the application addressed
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    SetOnce host;     // sniffed site name, lower case (TCP only)
    SetOnce link_id;  // the link the flow goes out on
    std::atomic<uint64_t> rx{0};
    std::atomic<uint64_t> tx{0};
    rt::Notify close_signal;  // tells a TCP relay to end both sides with a reset
    std::atomic<bool> closing{false};

    // Cancels the flow's task when its handle is stored.
    void abort();

private:
    friend class Flows;
    std::mutex abort_mutex_;
    std::optional<rt::AbortHandle> abort_handle_;
};

class Flows {
public:
    Flows() = default;

    std::shared_ptr<Flow> open(uint8_t proto, SocketAddr source, SocketAddr destination);
    void close(uint64_t id);
    size_t len() const;
    std::vector<std::shared_ptr<Flow>> snapshot() const;
    void set_abort(uint64_t id, rt::AbortHandle handle);
    void abort_all();
    // Tells every flow on the link that is not yet closing to end; returns how many.
    size_t abort_on_link(std::string_view link_id);

private:
    std::atomic<uint64_t> next_id_{0};
    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Flow>> table_;
};

// Keeps a flow in the table for as long as its task's work exists.
class FlowGuard {
public:
    FlowGuard(std::shared_ptr<Flows> flows, std::shared_ptr<Flow> flow)
        : flows_(std::move(flows)), flow_(std::move(flow)) {}
    FlowGuard(FlowGuard&&) noexcept = default;
    FlowGuard& operator=(FlowGuard&&) = delete;
    ~FlowGuard() {
        if (flows_ && flow_) flows_->close(flow_->id);
    }
    const std::shared_ptr<Flow>& flow() const { return flow_; }

private:
    std::shared_ptr<Flows> flows_;
    std::shared_ptr<Flow> flow_;
};

// The body of a flow task: runs the handler; the guard goes with the task's
// work, whether the handler returned or the task was cancelled.
asio::awaitable<void> spawn_flow(FlowGuard guard, asio::awaitable<void> handler);

}  // namespace qm::engine
