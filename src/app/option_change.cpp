/*
 * Reads an options change that the page sends, given either as an object keyed by name or as a
 * list in kKeys order. Only the options present and non-null are set; the rest stay empty, meaning
 * no change. Any value of the wrong type ends the read with an InvalidInput error that names the
 * key. parse_dns then turns the dns texts into addresses.
 */
#include "app/option_change.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace qm::app::commands {

namespace {

// The keys in the order the list form uses.
constexpr std::array<std::string_view, 7> kKeys = {"adaptive",     "sticky",        "captureIpv6",    "dns",
                                                   "startOnLogin", "checkUpdates",  "hideUnavailable"};

Error invalid(std::string text) { return Error(ErrorKind::InvalidInput, std::move(text)); }

// The type's name with its article, for error messages; anything not matched above is reported as
// null.
const char* type_name(const Json& v) {
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a text";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "an object";
    return "null";
}

// A null value means no change: `out` stays empty and the read succeeds.
Status read_flag(const Json& v, std::string_view key, std::optional<bool>& out) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return invalid(qm::format("invalid value for \"{}\": {}, expected a boolean", key, type_name(v)));
    out = v.get<bool>();
    return {};
}

// All or nothing: `out` is set only once every entry has proved to be a text.
Status read_entries(const Json& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return invalid(qm::format("invalid value for \"dns\": {}, expected a list of texts", type_name(v)));
    std::vector<std::string> entries;
    entries.reserve(v.size());
    for (const auto& entry : v) {
        if (!entry.is_string()) {
            return invalid(qm::format("invalid entry in \"dns\": {}, expected a text", type_name(entry)));
        }
        entries.push_back(entry.get<std::string>());
    }
    out = std::move(entries);
    return {};
}

// The value for the key at `index` of kKeys.
Status read_value(OptionChange& change, size_t index, const Json& v) {
    const auto key = kKeys[index];
    // The cases follow kKeys order; the default covers index 6, "hideUnavailable", so callers must
    // pass an index below kKeys.size().
    switch (index) {
        case 0: return read_flag(v, key, change.adaptive);
        case 1: return read_flag(v, key, change.sticky);
        case 2: return read_flag(v, key, change.capture_ipv6);
        case 3: return read_entries(v, change.dns);
        case 4: return read_flag(v, key, change.start_on_login);
        case 5: return read_flag(v, key, change.check_updates);
        default: return read_flag(v, key, change.hide_unavailable);
    }
}

}  // namespace

Result<OptionChange> OptionChange::from_json(const Json& value) {
    OptionChange change;
    if (value.is_object()) {
        // Keys outside kKeys are ignored, and the first bad value stops the read.
        for (size_t i = 0; i < kKeys.size(); ++i) {
            auto it = value.find(kKeys[i]);
            if (it == value.end()) continue;
            if (auto r = read_value(change, i, *it); !r) return std::move(r).error();
        }
        return change;
    }
    if (value.is_array()) {
        // A shorter list sets only the leading keys: [true, null] sets adaptive and leaves sticky
        // and the rest unset.
        if (value.size() > kKeys.size()) {
            return invalid(qm::format("invalid length {}, expected at most {} options", value.size(), kKeys.size()));
        }
        for (size_t i = 0; i < value.size(); ++i) {
            if (auto r = read_value(change, i, value[i]); !r) return std::move(r).error();
        }
        return change;
    }
    return invalid(qm::format("invalid options: {}, expected an object or a list", type_name(value)));
}

Result<std::vector<IpAddr>> parse_dns(const std::vector<std::string>& entries) {
    std::vector<IpAddr> servers;
    servers.reserve(std::min(entries.size(), kMaxDnsServers));
    for (const auto& entry : entries) {
        // Texts from the page are UTF-8; anything else is no address either.
        if (!utf8::valid(entry)) return invalid(qm::format("{} is not an IP address", utf8::lossy(entry)));
        auto trimmed = unicode::trim_white_space(entry);
        // Blank entries are dropped and do not count toward kMaxDnsServers.
        if (trimmed.empty()) continue;
        auto ip = parse_ip(trimmed);
        if (!ip) return invalid(qm::format("{} is not an IP address", trimmed));
        // Each entry is parsed before the count is checked. With the list already full, a further
        // entry that is no address fails as an invalid address, not as one too many.
        if (servers.size() == kMaxDnsServers) {
            return invalid(qm::format("too many DNS servers: at most {}", kMaxDnsServers));
        }
        servers.push_back(*ip);
    }
    return servers;
}

}  // namespace qm::app::commands
