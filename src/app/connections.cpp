/*
 * Builds the connection list the popup shows from the engine's flow snapshot. list_connections
 * gathers the snapshot, socket owners, link names and line speeds and hands them to connections().
 * connections() fills each row, keeps per-flow samples in FlowCounts between listings to turn byte
 * counters into rates, and sorts the busiest rows first. The asynchronous list_connections builds
 * a listing on the serial thread through the state's listings and gives up after the patience.
 */
#include "app/connections.hpp"

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "engine/identity.hpp"
#include "rt/blocking.hpp"

namespace qm::app::status {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps instead of wrapping. For example, kMax - 1 plus 5 gives kMax.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Bytes per second, the fraction dropped; beyond the range, the largest value.
uint64_t rate(uint64_t delta, double elapsed) {
    double r = static_cast<double>(delta) / elapsed;
    // Catches zero and NaN, since NaN compares false.
    if (!(r > 0)) return 0;
    // 2^64 as a double. A larger value would overflow the cast, so it maps to kMax.
    if (r >= 18446744073709551616.0) return kMax;
    return static_cast<uint64_t>(r);
}

}  // namespace

LinkNames build_link_names(const Settings& settings, const std::vector<std::shared_ptr<net::Link>>& links) {
    LinkNames names;
    for (const auto& link : links) {
        // A user label wins over the interface name.
        auto label = settings.link(link->id()).label;
        names.emplace(link->id(), label ? *label : link->info().name);
    }
    return names;
}

LinkSpeeds build_link_speeds(const std::vector<std::shared_ptr<net::Link>>& links) {
    LinkSpeeds speeds;
    for (const auto& link : links) {
        // Link speed is in bits per second, stored as bytes per second. For example, 1000000000
        // becomes 125000000. An unknown or zero speed leaves the link without a cap.
        if (auto bits = link->info().speed; bits && *bits > 0) speeds.emplace(link->id(), *bits / 8);
    }
    return speeds;
}

std::pair<uint64_t, uint64_t> connection_key(const Connection& c) {
    // Rows are ranked by combined rate first, then by total bytes.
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
                                    std::chrono::steady_clock::time_point now, const LinkSpeeds& speeds) {
    // Calls process_name at most once per pid within one listing.
    std::map<uint32_t, std::optional<std::string>> name_cache;
    auto name_of = [&](uint32_t pid) -> const std::optional<std::string>& {
        auto it = name_cache.find(pid);
        if (it == name_cache.end()) it = name_cache.emplace(pid, process_name(pid)).first;
        return it->second;
    };

    // Each listing gets a new number, which marks the samples it touched so the others can be
    // pruned.
    const uint64_t listing = ++counts.listings;
    std::vector<Connection> list;
    list.reserve(flows.size());
    for (const auto& flow : flows) {
        const uint64_t rx = flow->rx.load();
        const uint64_t tx = flow->tx.load();

        Connection c;
        c.id = flow->id;
        // Any protocol other than UDP is shown and looked up as TCP.
        const bool tcp = flow->proto != engine::kProtoUdp;
        c.proto = tcp ? "tcp" : "udp";
        // Owners are keyed by protocol and local source port.
        auto owner = owners.find({tcp, flow->source.port});
        if (owner != owners.end()) c.app = name_of(owner->second);
        c.host = flow->host.get();
        c.destination = to_text(flow->destination);
        c.link_id = flow->link_id.get();
        std::optional<uint64_t> line_rate;
        if (c.link_id) {
            auto name = names.find(*c.link_id);
            if (name != names.end()) c.link_name = name->second;
            auto speed = speeds.find(*c.link_id);
            if (speed != speeds.end()) line_rate = speed->second;
        }
        c.rx = rx;
        c.tx = tx;

        auto [entry, first_seen] = counts.counts.try_emplace(flow->id);
        FlowSample& sample = entry->second;
        // The first sighting only records a baseline, and the rates keep the sample's stored
        // values.
        if (first_seen) {
            sample.rx = rx;
            sample.tx = tx;
            sample.at = now;
        } else {
            const auto window = now - sample.at;
            if (window >= kMinRateWindow) {
                const double seconds = std::chrono::duration<double>(window).count();
                // A counter lower than the baseline gives 0 instead of wrapping. For example,
                // baseline rx 1000, rx 5000 and a 2 s window give 2000 bytes/s.
                sample.rx_rate = rate(rx >= sample.rx ? rx - sample.rx : 0, seconds);
                sample.tx_rate = rate(tx >= sample.tx ? tx - sample.tx : 0, seconds);
                // Over a long enough window what remains is a relay that fell
                // behind and then read its socket's backlog at once: it counts
                // in this window bytes that arrived in the one before. No flow
                // crosses its interface faster than the line rate, so that is
                // a cap that never hides a real rate.
                if (line_rate) {
                    sample.rx_rate = std::min(sample.rx_rate, *line_rate);
                    sample.tx_rate = std::min(sample.tx_rate, *line_rate);
                }
                sample.rx = rx;
                sample.tx = tx;
                sample.at = now;
            }
            // Else too soon to measure (or a clock that went back): the
            // window goes on and the rates shown last stand.
            if (!c.app) c.app = sample.app;
        }
        if (c.app) sample.app = c.app;
        sample.listing = listing;
        c.rx_rate = sample.rx_rate;
        c.tx_rate = sample.tx_rate;
        c.seconds = now > flow->started
                        ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - flow->started).count())
                        : 0;
        list.push_back(std::move(c));
    }

    // Drops the samples of flows missing from this snapshot, so FlowCounts tracks only live flows.
    std::erase_if(counts.counts, [listing](const auto& entry) { return entry.second.listing != listing; });
    counts.taken_at = now;
    // Sorts descending. stable_sort keeps snapshot order among equal keys, so equal rows do not
    // swap between listings.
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

std::string to_compact_json(const std::vector<Connection>& list) {
    // A row's text is some 150 to 250 bytes: reserved once, the text is not
    // copied as it grows.
    std::string out;
    out.reserve(2 + list.size() * 256);
    out += '[';
    for (const auto& c : list) {
        // Only a row after the first finds more than the opening bracket, so commas fall between
        // rows.
        if (out.size() > 1) out += ',';
        out += compact(to_json(c));
    }
    out += ']';
    return out;
}

}  // namespace qm::app::status

namespace qm::app::commands {

std::vector<status::Connection> list_connections(AppState& state, const status::Owners& owners) {
    auto flows = state.flows();
    // Without a flow table (engine off) the list is empty.
    if (!flows) return {};
    auto snapshot = flows->snapshot();
    auto sockets = owners.sockets();
    auto links = state.links()->all();
    auto names = status::build_link_names(state.settings(), links);
    auto speeds = status::build_link_speeds(links);
    auto now = std::chrono::steady_clock::now();
    // The counts are reached only through with_flow_counts, which runs the builder on them and
    // returns its list.
    return state.with_flow_counts([&](FlowCounts& counts) {
        return status::connections(snapshot, sockets, owners.process_name, names, counts, now, speeds);
    });
}

namespace {

// The job of one listing: the list, built on the serial thread.
asio::awaitable<Listed> build_listing(std::shared_ptr<AppState> state, status::Owners owners) {
    // The job owns a share of the state, so the state outlives the job even if the caller stops
    // waiting.
    auto build = [state, owners = std::move(owners)] {
        return std::make_shared<const std::vector<status::Connection>>(list_connections(*state, owners));
    };
    co_return co_await rt::spawn_serial(std::move(build));
}

}  // namespace

asio::awaitable<Listed> list_connections(std::shared_ptr<AppState> state, status::Owners owners,
                                         std::chrono::milliseconds patience) {
    auto start = [state, owners = std::move(owners)] { return build_listing(state, owners); };
    auto listed = co_await state->listings().join(std::move(start), patience);
    // An empty result after the patience becomes TimedOut. For example, 500 ms gives "no list
    // within 500 ms".
    if (!listed) {
        co_return Error(ErrorKind::TimedOut,
                        qm::format("listing the connections failed: no list within {} ms", patience.count()));
    }
    co_return std::move(*listed);
}

}  // namespace qm::app::commands
