/*
 * Keeps a map from site to the link last chosen for it, stamped with the injected clock's time. An
 * entry older than kLifetime reads as absent, and lapsed entries are swept out only when set finds
 * the map at kSweepSize or more.
 */
#include "net/sticky.hpp"

namespace qm::net {

bool Sticky::lapsed(const Entry& e, Clock::time_point now) const {
    // Whole seconds elapsed, counted from zero when the clock reads earlier.
    auto elapsed = now > e.at ? now - e.at : Clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kLifetime;
}

std::optional<std::string> Sticky::get(std::string_view site) const {
    auto now = now_();
    std::lock_guard lock(mutex_);
    auto it = map_.find(site);
    if (it == map_.end() || lapsed(it->second, now)) return std::nullopt;
    return it->second.link_id;
}

void Sticky::set(std::string_view site, std::string_view link_id) {
    auto now = now_();
    std::lock_guard lock(mutex_);
    if (map_.size() >= kSweepSize) {
        // Only lapsed entries go, so the map can still grow past kSweepSize when every entry is
        // fresh.
        std::erase_if(map_, [&](const auto& kv) { return lapsed(kv.second, now); });
    }
    map_.insert_or_assign(std::string(site), Entry{std::string(link_id), now});
}

void Sticky::clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
}

size_t Sticky::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

}  // namespace qm::net
