// One physical uplink: what discovery knows of its interface, its health,
// its per-second rates and the meters of the flows that lease it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/addr.hpp"

namespace qm::net {

using Clock = std::chrono::steady_clock;

struct LinkInfo {
    std::optional<uint64_t> speed;  // bits per second
    std::string name;               // display name
    // The interface's own name (the link's id), kept so that binding a
    // socket to the device needs no look-up; empty when not known.
    std::string device;
    std::string description;
    std::optional<std::string> gateway;
    std::string kind;  // "ethernet", "wifi", "cellular", "phone" or "other"
    uint32_t index = 0;
    std::optional<Ipv4Addr> ipv4;
    std::optional<Ipv6Addr> ipv6;
    bool online = false;

    friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

enum class HealthState : uint8_t { Unknown = 0, Up = 1, Down = 2 };

const char* state_text(HealthState s);  // "unknown", "up", "down"

struct Health {
    HealthState state = HealthState::Unknown;
    std::optional<uint32_t> latency_ms;
    uint32_t failures = 0;
    bool ipv6_ok = false;

    friend bool operator==(const Health&, const Health&) = default;
};

struct Rates {
    uint64_t last_rx = 0, last_tx = 0;
    uint64_t rx_rate = 0, tx_rate = 0;
};

// A flow's receive-byte meter. The flow's lease owns it; the link only
// watches it, so it dies with the lease.
struct Meter {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> seen{0};
    const Clock::time_point created;

    explicit Meter(Clock::time_point at = Clock::now()) : created(at) {}
};

inline constexpr int kTcp = 0;
inline constexpr int kUdp = 1;

class Link {
public:
    Link(std::string id, LinkInfo info) : id_(std::move(id)), info_(std::move(info)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& id() const { return id_; }
    LinkInfo info() const;
    Health health() const;
    Rates rates() const;

    bool usable() const;
    bool carries_ipv6() const;
    bool has_ipv4() const;
    void record_success(uint32_t latency_ms);
    void record_failure();
    void set_ipv6_ok(bool ok);
    std::shared_ptr<Meter> meter();

    // Counters that the flows, the router and the balancer use without locks.
    std::atomic<uint64_t> rx_bytes{0};
    std::atomic<uint64_t> tx_bytes{0};
    std::atomic<uint64_t> peak_rx{0};
    std::array<std::atomic<uint32_t>, 2> open_flows{};  // [kTcp], [kUdp]
    std::atomic<uint32_t> active_flows{0};
    std::atomic<uint32_t> new_flows{0};

private:
    friend class Links;

    const std::string id_;
    mutable std::shared_mutex info_mutex_;
    LinkInfo info_;
    mutable std::mutex health_mutex_;
    Health health_;
    mutable std::mutex rates_mutex_;
    Rates rates_;
    std::mutex meters_mutex_;
    std::vector<std::weak_ptr<Meter>> meters_;
};

}  // namespace qm::net
