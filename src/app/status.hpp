// The status record through which the popup, the tray and the headless
// output see the system, built afresh from the live state on every call,
// and its compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "common/env.hpp"
#include "common/json.hpp"

namespace qm::app::status {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kVersion = "1.2.0";

// One row per link, offline links included.
struct LinkStatus {
    std::string id;
    std::string name;  // the stored label when there is one, else the interface's display name
    std::string description;
    std::string kind;
    std::optional<std::string> address;  // IPv4 when there is one, else IPv6
    std::optional<std::string> gateway;
    std::optional<uint64_t> speed_bps;
    std::optional<uint32_t> latency_ms;
    std::string health;  // "unknown", "up" or "down"
    bool present = false;
    bool is_default = false;
    bool enabled = true;
    uint32_t weight = net::kDefaultWeight;  // as stored, not clamped
    uint64_t rx_rate = 0;
    uint64_t tx_rate = 0;
    uint8_t share = 0;  // whole percent
    uint32_t connections = 0;

    friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// The options as the popup shows them.
struct SettingsStatus {
    bool adaptive = false;
    bool sticky = false;
    bool capture_ipv6 = false;
    std::vector<std::string> dns;
    bool start_on_login = false;
    bool check_updates = false;
    bool hide_unavailable = false;

    friend bool operator==(const SettingsStatus&, const SettingsStatus&) = default;
};

struct Status {
    std::string platform{kPlatform};
    std::string version{kVersion};
    bool on = false;
    bool busy = false;
    bool elevated = false;
    bool can_elevate = false;
    std::optional<std::string> error;
    bool ipv6 = false;
    uint64_t rx_rate = 0;
    uint64_t tx_rate = 0;
    uint64_t connections = 0;
    uint64_t today_bytes = 0;
    std::vector<LinkStatus> links;
    SettingsStatus settings;

    friend bool operator==(const Status&, const Status&) = default;
};

// A fresh status from the live state. Never waits for the engine lock.
Status build(const AppState& state);
// The same, reading APPIMAGE through `env`.
Status build(const AppState& state, const EnvLookup& env);

// The rows' whole-percent shares, in row order: of the receive rates, or of
// the open connections while the rates add up to at most 4095 bytes per
// second. They add up to 100 unless every value is 0 (then all are 0); the
// spare points go to the largest remainders, lower rows first on a tie.
std::vector<uint8_t> percents(const std::vector<LinkStatus>& rows);

// Sorting key of the rows, ascending: the default link first, then the
// other present links, then the links that are not present.
std::pair<bool, bool> link_row_key(const LinkStatus& row);

// The tray's tooltip text.
std::string tooltip(const Status& status);

Json to_json(const LinkStatus& row);
Json to_json(const SettingsStatus& settings);
Json to_json(const Status& status);

}  // namespace qm::app::status
