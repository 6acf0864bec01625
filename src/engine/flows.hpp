// The flow table: one entry for every captured TCP or UDP flow whose task is
// alive, with its addresses, sniffed host, link, byte counters and the means
// of ending it early.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/set_once.hpp"
#include "rt/event.hpp"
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
    // Notes that a datagram went either way now (UDP flows): the least
    // recently active flows make room first when there are too many.
    void touch() { last_active_.store(now_ticks(), std::memory_order_relaxed); }

private:
    friend class Flows;
    static int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
    std::mutex abort_mutex_;
    std::optional<rt::AbortHandle> abort_handle_;
    std::atomic<int64_t> last_active_{now_ticks()};
    bool evicted_ = false;  // under the table's mutex
};

// How many UDP flows may be open at once, given the limit on open files: a
// quarter of it, so that TCP flows, the health probes and the program's own
// files keep the rest, and never more than kMaxUdpFlows.
inline constexpr size_t kMaxUdpFlows = 4096;
size_t udp_flow_limit(uint64_t open_files);

class Flows {
public:
    explicit Flows(size_t udp_limit = SIZE_MAX) : udp_limit_(udp_limit) {}

    std::shared_ptr<Flow> open(uint8_t proto, SocketAddr source, SocketAddr destination);
    void close(uint64_t id);
    size_t len() const;
    std::vector<std::shared_ptr<Flow>> snapshot() const;
    void set_abort(uint64_t id, rt::AbortHandle handle);
    void abort_all();
    // Resolves once the table is empty, that is once the task of every flow
    // opened so far has ended. For one waiter at a time (the engine's stop);
    // cancellable (throws).
    asio::awaitable<void> emptied();
    // Tells every flow on the link that is not yet closing to end; returns how many.
    size_t abort_on_link(std::string_view link_id);
    // What a UDP flow about to open found.
    struct UdpRoom {
        // UDP flows on their way out still hold as many sockets as the bound
        // allows again: the new one is dropped, so that evictions that have
        // not finished yet cannot run the process out of descriptors.
        bool full = false;
        std::vector<std::shared_ptr<Flow>> evicted;  // aborted to make room
    };
    // Called before a UDP flow opens: unless full, when the UDP flows not yet
    // told to go have reached the limit, the least recently active of them
    // are aborted, an eighth of the limit at once, so that a burst of new
    // destinations costs one pass over the table per many flows.
    UdpRoom make_room_for_udp();

private:
    const size_t udp_limit_;
    std::atomic<uint64_t> next_id_{0};
    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Flow>> table_;
    size_t udp_entries_ = 0;   // UDP flows in the table
    size_t udp_evicting_ = 0;  // of which aborted to make room
    // Raised by the close that leaves the table empty. It may also keep a
    // permit from an earlier emptying, so the waiter looks at the table again.
    rt::Event emptied_;
};

// Keeps a flow in the table for as long as its task's work exists. Whoever
// waits for the table to empty takes an absent flow for a finished task, so
// the guard must be the last of the task's values to go: whatever else the
// task holds (a stream holds its packet engine) is gone before the flow
// leaves the table.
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
