#include "app/connections.hpp"

#include <algorithm>
#include <limits>

#include "engine/identity.hpp"

namespace qm::app::status {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Bytes per second, the fraction dropped; beyond the range, the largest value.
uint64_t rate(uint64_t delta, double elapsed) {
    double r = static_cast<double>(delta) / elapsed;
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0) return kMax;
    return static_cast<uint64_t>(r);
}

}  // namespace

LinkNames build_link_names(const Settings& settings, const std::vector<std::shared_ptr<net::Link>>& links) {
    LinkNames names;
    for (const auto& link : links) {
        auto label = settings.link(link->id()).label;
        names.emplace(link->id(), label ? *label : link->info().name);
    }
    return names;
}

std::pair<uint64_t, uint64_t> connection_key(const Connection& c) {
    return {saturating_add(c.rx_rate, c.tx_rate), saturating_add(c.rx, c.tx)};
}

Owners Owners::system() {
    return Owners{[] { return sys::linux::sockets::socket_owners(engine::kAdapterIpv4, engine::kAdapterIpv6); },
                  [](uint32_t pid) { return sys::linux::sockets::process_name(pid); }};
}

std::vector<Connection> connections(const std::vector<std::shared_ptr<engine::Flow>>& flows,
                                    const sys::linux::sockets::SocketOwners& owners,
                                    const std::function<std::optional<std::string>(uint32_t)>& process_name,
                                    const LinkNames& names, FlowCounts& counts,
                                    std::chrono::steady_clock::time_point now) {
    std::optional<double> elapsed;
    if (counts.taken_at) {
        double seconds = std::chrono::duration<double>(now - *counts.taken_at).count();
        if (seconds > 0) elapsed = seconds;
    }

    std::map<uint32_t, std::optional<std::string>> name_cache;
    auto name_of = [&](uint32_t pid) -> const std::optional<std::string>& {
        auto it = name_cache.find(pid);
        if (it == name_cache.end()) it = name_cache.emplace(pid, process_name(pid)).first;
        return it->second;
    };

    decltype(counts.counts) fresh;
    std::vector<Connection> list;
    list.reserve(flows.size());
    for (const auto& flow : flows) {
        const uint64_t rx = flow->rx.load();
        const uint64_t tx = flow->tx.load();
        fresh[flow->id] = {rx, tx};

        Connection c;
        c.id = flow->id;
        const bool tcp = flow->proto != engine::kProtoUdp;
        c.proto = tcp ? "tcp" : "udp";
        auto owner = owners.find({tcp, flow->source.port});
        if (owner != owners.end()) c.app = name_of(owner->second);
        c.host = flow->host.get();
        c.destination = to_text(flow->destination);
        c.link_id = flow->link_id.get();
        if (c.link_id) {
            auto name = names.find(*c.link_id);
            if (name != names.end()) c.link_name = name->second;
        }
        c.rx = rx;
        c.tx = tx;
        auto previous = counts.counts.find(flow->id);
        if (elapsed && previous != counts.counts.end()) {
            c.rx_rate = rate(rx >= previous->second.first ? rx - previous->second.first : 0, *elapsed);
            c.tx_rate = rate(tx >= previous->second.second ? tx - previous->second.second : 0, *elapsed);
        }
        c.seconds = now > flow->started
                        ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - flow->started).count())
                        : 0;
        list.push_back(std::move(c));
    }

    counts.counts = std::move(fresh);
    counts.taken_at = now;
    std::stable_sort(list.begin(), list.end(),
                     [](const Connection& a, const Connection& b) { return connection_key(a) > connection_key(b); });
    return list;
}

Json to_json(const Connection& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["proto"] = c.proto;
    j["app"] = optional_json(c.app);
    j["host"] = optional_json(c.host);
    j["destination"] = c.destination;
    j["linkId"] = optional_json(c.link_id);
    j["linkName"] = optional_json(c.link_name);
    j["rx"] = c.rx;
    j["tx"] = c.tx;
    j["rxRate"] = c.rx_rate;
    j["txRate"] = c.tx_rate;
    j["seconds"] = c.seconds;
    return j;
}

Json to_json(const std::vector<Connection>& list) {
    Json j = Json::array();
    for (const auto& c : list) j.push_back(to_json(c));
    return j;
}

}  // namespace qm::app::status

namespace qm::app::commands {

std::vector<status::Connection> list_connections(AppState& state, const status::Owners& owners) {
    auto flows = state.flows();
    if (!flows) return {};
    auto snapshot = flows->snapshot();
    auto sockets = owners.sockets();
    auto names = status::build_link_names(state.settings(), state.links()->all());
    auto now = std::chrono::steady_clock::now();
    return state.with_flow_counts([&](FlowCounts& counts) {
        return status::connections(snapshot, sockets, owners.process_name, names, counts, now);
    });
}

}  // namespace qm::app::commands
