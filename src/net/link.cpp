/*
 * Implements a link's accessors over separate locks: a shared lock for the info, and plain mutexes
 * for health and rates. Health turns Up on any success and Down after two failures.
 */
#include "net/link.hpp"

namespace qm::net {

const char* state_text(HealthState s) {
    switch (s) {
        case HealthState::Up: return "up";
        case HealthState::Down: return "down";
        case HealthState::Unknown: break;
    }
    return "unknown";
}

LinkInfo Link::info() const {
    std::shared_lock lock(info_mutex_);
    return info_;
}

Health Link::health() const {
    std::lock_guard lock(health_mutex_);
    return health_;
}

Rates Link::rates() const {
    std::lock_guard lock(rates_mutex_);
    return rates_;
}

bool Link::usable() const {
    bool online;
    {
        std::shared_lock lock(info_mutex_);
        online = info_.online;
    }
    std::lock_guard lock(health_mutex_);
    return online && health_.state != HealthState::Down;
}

bool Link::carries_ipv6() const {
    bool has_v6;
    {
        std::shared_lock lock(info_mutex_);
        has_v6 = info_.ipv6.has_value();
    }
    std::lock_guard lock(health_mutex_);
    return has_v6 && health_.ipv6_ok;
}

bool Link::has_ipv4() const {
    std::shared_lock lock(info_mutex_);
    return info_.ipv4.has_value();
}

void Link::record_success(uint32_t latency_ms) {
    std::lock_guard lock(health_mutex_);
    health_.state = HealthState::Up;
    health_.failures = 0;
    health_.latency_ms = latency_ms;
}

void Link::record_failure() {
    std::lock_guard lock(health_mutex_);
    // The failure count saturates instead of wrapping. The latency is cleared once the link is
    // Down.
    if (health_.failures != UINT32_MAX) health_.failures += 1;
    if (health_.failures >= 2) {
        health_.state = HealthState::Down;
        health_.latency_ms.reset();
    }
}

void Link::set_ipv6_ok(bool ok) {
    std::lock_guard lock(health_mutex_);
    health_.ipv6_ok = ok;
}

std::shared_ptr<Meter> Link::meter() {
    auto m = std::make_shared<Meter>();
    {
        std::lock_guard lock(meters_mutex_);
        meters_.push_back(m);
    }
    // Each new meter counts as a new flow until tick resets new_flows. The link keeps only a weak
    // reference, so the meter lives exactly as long as its owners.
    new_flows.fetch_add(1);
    return m;
}

}  // namespace qm::net
