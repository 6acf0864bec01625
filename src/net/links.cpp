/*
 * Keeps the list of links and refreshes it from discovery. refresh updates known links in place,
 * marks vanished ones offline and appends new ones, so a Link object once created stays in the
 * list with its counters. tick turns the byte counters into per-tick rates, counts active flows
 * from the meters and decays the receive peak. Readers copy the list under a shared lock and work
 * on the copy.
 */
#include "net/links.hpp"

#include "net/discover.hpp"
#include "sys/linux/interfaces.hpp"

namespace qm::net {

namespace {
constexpr uint64_t kActiveBytes = 16384;
constexpr auto kYoung = std::chrono::seconds(3);
}  // namespace

Links::Links()
    : Links(Source{
          [] { return links::discover(sys::linux::enumerate()); },
          [] { return sys::linux::default_interface(); },
      }) {}

void Links::refresh() {
    Discovered found = source_.discover ? source_.discover() : Discovered{};

    // The default index is stored only when the default interface is among the discovered links;
    // otherwise the previous value stays.
    if (auto def = source_.default_interface ? source_.default_interface() : std::nullopt) {
        for (const auto& [id, info] : found) {
            if (info.index == *def) {
                default_index_.store(*def);
                break;
            }
        }
    }

    std::unique_lock list_lock(list_mutex_);
    // Lock order here is list, then a link's info, then its health. Code elsewhere that nests
    // these locks must keep the same order.
    for (auto& link : list_) {
        std::unique_lock info_lock(link->info_mutex_);
        const LinkInfo* fresh = nullptr;
        for (const auto& [id, info] : found) {
            if (id == link->id_) {
                fresh = &info;
                break;
            }
        }
        // A link that discovery no longer reports stays in the list, only marked offline.
        // present() then leaves it out, while flows still holding it keep a valid object.
        if (!fresh) {
            link->info_.online = false;
            continue;
        }
        auto& cur = link->info_;
        // A change of address or online state resets health to Unknown, because earlier probes
        // said nothing about the new setup.
        if (cur.ipv4 != fresh->ipv4 || cur.ipv6 != fresh->ipv6 || cur.online != fresh->online) {
            std::lock_guard health_lock(link->health_mutex_);
            link->health_ = Health{};
        }
        cur = *fresh;
    }
    for (auto& [id, info] : found) {
        bool known = false;
        for (const auto& link : list_) {
            if (link->id_ == id) {
                known = true;
                break;
            }
        }
        // Links are matched by interface name. An unknown name is appended, so existing links keep
        // their order.
        if (!known) list_.push_back(std::make_shared<Link>(id, std::move(info)));
    }
}

void Links::tick(Clock::time_point now) {
    for (const auto& link : all()) {
        link->new_flows.store(0);

        uint32_t active = 0;
        {
            std::lock_guard lock(link->meters_mutex_);
            auto& meters = link->meters_;
            size_t keep = 0;
            for (size_t i = 0; i < meters.size(); ++i) {
                auto m = meters[i].lock();
                if (!m) continue;
                uint64_t bytes = m->bytes.load();
                // Unsigned subtraction of the count seen at the last tick gives the bytes received
                // since then. A meter counts as active with at least 16384 such bytes, or while
                // younger than 3 s, so a new flow counts before it carries data.
                uint64_t delta = bytes - m->seen.exchange(bytes);
                auto age = now > m->created ? now - m->created : Clock::duration::zero();
                if (delta >= kActiveBytes || age < kYoung) ++active;
                // Live meters are moved to the front in order, and entries whose meter is gone are
                // dropped.
                if (keep != i) meters[keep] = std::move(meters[i]);
                ++keep;
            }
            meters.resize(keep);
        }
        link->active_flows.store(active);

        std::lock_guard lock(link->rates_mutex_);
        auto& r = link->rates_;
        uint64_t rx = link->rx_bytes.load(), tx = link->tx_bytes.load();
        // A counter that went backwards gives a rate of zero rather than a huge unsigned value.
        r.rx_rate = rx >= r.last_rx ? rx - r.last_rx : 0;
        r.tx_rate = tx >= r.last_tx ? tx - r.last_tx : 0;
        r.last_rx = rx;
        r.last_tx = tx;
        uint64_t peak = link->peak_rx.load();
        // The peak loses 1/36 per tick unless the current rate is higher. For example, a peak of
        // 3600000 falls to 3500000 after one idle tick.
        link->peak_rx.store(std::max(peak - peak / 36, r.rx_rate));
    }
}

std::vector<std::shared_ptr<Link>> Links::all() const {
    std::shared_lock lock(list_mutex_);
    return list_;
}

std::vector<std::shared_ptr<Link>> Links::present() const {
    std::vector<std::shared_ptr<Link>> out;
    for (auto& link : all()) {
        if (link->info().online) out.push_back(std::move(link));
    }
    return out;
}

std::shared_ptr<Link> Links::get(std::string_view id) const {
    for (auto& link : all()) {
        if (link->id() == id) return link;
    }
    return nullptr;
}

std::shared_ptr<Link> Links::default_link() const {
    uint32_t index = default_index_.load();
    if (index == 0) return nullptr;  // no interface has index 0
    for (auto& link : all()) {
        if (link->info().index == index) return link;
    }
    return nullptr;
}

}  // namespace qm::net
