/*
 * Builds the status record from a copy of the settings, the shared link list, the flow table and
 * the usage, one row per link. Shares are computed in the links' own order and the rows are sorted
 * only afterwards. The error and today's usage are read with the error lock held and the usage
 * lock taken inside it, which is the order the state prescribes. `percents` splits 100 points by
 * largest remainders. `tooltip` summarises the status in a line, and the `to_json` overloads map
 * each field to a camelCase key.
 */
#include "app/status.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/text.hpp"
#include "sys/linux/elevation.hpp"

namespace qm::app::status {

namespace {

// Below this many bytes per second in all, the shares follow the open
// connections instead of the receive rates.
constexpr uint64_t kRateShareFloor = 4096;

std::optional<std::string> address_text(const net::LinkInfo& info) {
    if (info.ipv4) return to_text(*info.ipv4);
    if (info.ipv6) return to_text(*info.ipv6);
    return std::nullopt;
}

LinkStatus row_of(const net::Link& link, const Settings& settings, const std::optional<std::string>& default_id) {
    auto info = link.info();
    // The weight comes through as stored, unclamped; a label, when stored, replaces the
    // interface's name.
    auto prefs = settings.link(link.id());
    auto health = link.health();
    auto rates = link.rates();

    LinkStatus row;
    row.id = link.id();
    row.name = prefs.label ? *prefs.label : info.name;
    row.description = info.description;
    row.kind = info.kind;
    row.address = address_text(info);
    row.gateway = info.gateway;
    row.speed_bps = info.speed;
    row.latency_ms = health.latency_ms;
    row.health = net::state_text(health.state);
    row.present = info.online;
    // When there is no default link, no row is marked default.
    row.is_default = default_id && *default_id == link.id();
    row.enabled = prefs.enabled;
    row.weight = prefs.weight;
    row.rx_rate = rates.rx_rate;
    row.tx_rate = rates.tx_rate;
    // 32-bit sum, wrapping like the counters themselves.
    row.connections = link.open_flows[net::kTcp].load() + link.open_flows[net::kUdp].load();
    return row;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // The sum sticks at the maximum instead of wrapping; for example, max−1 plus 2 gives max.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

Status build(const AppState& state) { return build(state, env_var); }

Status build(const AppState& state, const EnvLookup& env) {
    Status s;
    // A single copy of the settings, so every field comes from the same snapshot.
    auto settings = state.settings();
    const auto& links = state.links();

    std::optional<std::string> default_id;
    if (auto def = links->default_link()) default_id = def->id();

    for (const auto& link : links->all()) s.links.push_back(row_of(*link, settings, default_id));

    // The shares are assigned by index before sorting, so in a tie the extra point goes to the
    // earlier link in the order of `links->all()`.
    auto shares = percents(s.links);
    for (size_t i = 0; i < s.links.size(); ++i) s.links[i].share = shares[i];
    // Because false sorts before true, the default link comes first and absent links last; rows
    // with equal keys keep their list order.
    std::stable_sort(s.links.begin(), s.links.end(),
                     [](const LinkStatus& a, const LinkStatus& b) { return link_row_key(a) < link_row_key(b); });

    // Being on is read from the flow table, so building a status never waits for the engine lock.
    auto flows = state.flows();
    s.on = flows != nullptr;
    s.busy = state.busy();
    s.elevated = sys::linux::elevation::is_elevated();
    // The app can elevate only when APPIMAGE is not set at all.
    s.can_elevate = !env("APPIMAGE").has_value();

    state.with_error([&](const std::optional<std::string>& error) {
        s.error = error;
        // IPv6 is reported only while on and with capture enabled.
        s.ipv6 = s.on && settings.capture_ipv6;
        for (const auto& row : s.links) {
            s.rx_rate += row.rx_rate;
            s.tx_rate += row.tx_rate;
        }
        // The connection count is the flow table's size while on and 0 while off.
        s.connections = flows ? flows->len() : 0;
        state.with_usage([&](const Usage& usage) { s.today_bytes = usage.today_bytes(LocalDate::today()); });

        s.settings.adaptive = settings.adaptive;
        s.settings.sticky = settings.sticky;
        s.settings.capture_ipv6 = settings.capture_ipv6;
        for (const auto& ip : settings.dns) s.settings.dns.push_back(to_text(ip));
        // Start-on-login comes from the state's flag, not from the settings file.
        s.settings.start_on_login = state.start_on_login();
        s.settings.check_updates = settings.check_updates;
        s.settings.hide_unavailable = settings.hide_unavailable;
    });
    return s;
}

std::vector<uint8_t> percents(const std::vector<LinkStatus>& rows) {
    std::vector<uint64_t> values;
    values.reserve(rows.size());
    uint64_t rx_sum = 0;
    // Summing with saturation keeps huge rates from wrapping the total below the floor.
    for (const auto& row : rows) rx_sum = saturating_add(rx_sum, row.rx_rate);
    // For example, receive rates of 3000 and 1000 add up to 4000, which is below 4096, so the
    // shares are taken from the connection counts instead.
    for (const auto& row : rows) values.push_back(rx_sum >= kRateShareFloor ? row.rx_rate : row.connections);

    std::vector<uint8_t> shares(rows.size(), 0);
    // Summed as doubles, so that no total can overflow.
    double total = 0;
    for (uint64_t v : values) total += static_cast<double>(v);
    // With no rows, or with every value 0, each share stays 0.
    if (total == 0) return shares;

    std::vector<double> fraction(rows.size());
    unsigned handed = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // Example: the values 1, 1, 1 give 33.33 each; the floors are 33, which hands out 99
        // points and leaves 1 remaining.
        double exact = static_cast<double>(values[i]) * 100.0 / total;
        double whole = std::floor(exact);
        shares[i] = static_cast<uint8_t>(whole);
        fraction[i] = exact - whole;
        handed += shares[i];
    }
    // Guards against the floors summing to more than 100 through rounding, which would make the
    // unsigned subtraction wrap.
    unsigned remaining = handed < 100 ? 100 - handed : 0;

    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // The rows are ordered by descending remainder; the stable sort keeps lower rows first on a
    // tie, so 1, 1, 1 ends as 34, 33, 33.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fraction[a] > fraction[b]; });
    // Each row gets at most one extra point.
    for (size_t k = 0; k < order.size() && remaining > 0; ++k, --remaining) ++shares[order[k]];
    return shares;
}

std::pair<bool, bool> link_row_key(const LinkStatus& row) { return {!row.is_default, !row.present}; }

std::string tooltip(const Status& status) {
    if (!status.on) return "QuillMarrow — off";
    size_t usable = 0;
    for (const auto& row : status.links) {
        // A health of "unknown" still counts as usable.
        if (row.present && row.enabled && row.health != "down") ++usable;
    }
    // No usable links gives "combining 0 networks".
    if (usable == 1) return "QuillMarrow — on, 1 network";
    return qm::format("QuillMarrow — combining {} networks", usable);
}

Json to_json(const LinkStatus& row) {
    Json j = Json::object();
    j["id"] = row.id;
    j["name"] = row.name;
    j["description"] = row.description;
    j["kind"] = row.kind;
    // Each optional field goes through `optional_json`.
    j["address"] = optional_json(row.address);
    j["gateway"] = optional_json(row.gateway);
    j["speedBps"] = optional_json(row.speed_bps);
    j["latencyMs"] = optional_json(row.latency_ms);
    j["health"] = row.health;
    j["present"] = row.present;
    j["isDefault"] = row.is_default;
    j["enabled"] = row.enabled;
    j["weight"] = row.weight;
    j["rxRate"] = row.rx_rate;
    j["txRate"] = row.tx_rate;
    j["share"] = row.share;
    j["connections"] = row.connections;
    return j;
}

Json to_json(const SettingsStatus& settings) {
    Json j = Json::object();
    j["adaptive"] = settings.adaptive;
    j["sticky"] = settings.sticky;
    j["captureIpv6"] = settings.capture_ipv6;
    j["dns"] = settings.dns;
    j["startOnLogin"] = settings.start_on_login;
    j["checkUpdates"] = settings.check_updates;
    j["hideUnavailable"] = settings.hide_unavailable;
    return j;
}

Json to_json(const Status& status) {
    Json j = Json::object();
    j["platform"] = status.platform;
    j["version"] = status.version;
    j["on"] = status.on;
    j["busy"] = status.busy;
    j["elevated"] = status.elevated;
    j["canElevate"] = status.can_elevate;
    j["error"] = optional_json(status.error);
    j["ipv6"] = status.ipv6;
    j["rxRate"] = status.rx_rate;
    j["txRate"] = status.tx_rate;
    j["connections"] = status.connections;
    j["todayBytes"] = status.today_bytes;
    Json rows = Json::array();
    // The links are emitted in the sorted order that `build` produced.
    for (const auto& row : status.links) rows.push_back(to_json(row));
    j["links"] = std::move(rows);
    j["settings"] = to_json(status.settings);
    return j;
}

}  // namespace qm::app::status
