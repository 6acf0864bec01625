// The argument of the set_option command: one optional value per option,
// read leniently from the page's JSON (a missing key and a null both leave an
// option alone, other keys are ignored) but strictly typed (a value of the
// wrong type refuses the whole argument before anything changes). The DNS
// entries the page sends are read here too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace qm::app::commands {

struct OptionChange {
    std::optional<bool> adaptive = std::nullopt;
    std::optional<bool> sticky = std::nullopt;
    std::optional<bool> capture_ipv6 = std::nullopt;             // "captureIpv6"
    std::optional<std::vector<std::string>> dns = std::nullopt;  // entries as typed, read by parse_dns
    std::optional<bool> start_on_login = std::nullopt;           // "startOnLogin"
    std::optional<bool> check_updates = std::nullopt;            // "checkUpdates"
    std::optional<bool> hide_unavailable = std::nullopt;         // "hideUnavailable"

    friend bool operator==(const OptionChange&, const OptionChange&) = default;

    // An object with the keys above, or a list of up to seven values in the
    // same order (missing trailing values count as absent).
    static Result<OptionChange> from_json(const Json& value);
};

// The most DNS servers a change may set. The adapter needs a few; a list
// without a bound would grow the settings file past what it may hold.
inline constexpr size_t kMaxDnsServers = 64;

// The DNS servers in the entries: each trimmed of white space, blank ones
// skipped, the rest read as IPv4 or IPv6 addresses in input order, duplicates
// kept. The first entry that is no address gives "<entry> is not an IP
// address" with the trimmed entry; more than kMaxDnsServers addresses give
// "too many DNS servers: at most 64".
Result<std::vector<IpAddr>> parse_dns(const std::vector<std::string>& entries);

}  // namespace qm::app::commands
