/*
 * Reads and writes the settings file through persist. parse takes the top-level record as an
 * object keyed by kKeys or as a list in that order, types every field strictly, and refuses the
 * whole file on any bad field, so load falls back to defaults. to_file_text writes the object form
 * in kKeys order, and save gives persist::write a parse check, so an existing file that does not
 * parse is moved aside rather than overwritten.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <array>

#include "app/persist.hpp"

namespace qm::app {

namespace {

using persist::Node;
using Kind = Node::Kind;

// The top-level value, `links`, a link entry and its fields: nothing the
// file may hold for us lies deeper.
constexpr size_t kMaxDepth = 3;

bool read_bool(const Node& n, bool& out) {
    if (n.kind != Kind::Bool) return false;
    out = n.boolean;
    return true;
}

bool read_weight(const Node& n, uint32_t& out) {
    // Only a non-negative integer up to UINT32_MAX is accepted: 4294967296, -1 and 2.0 are all
    // refused.
    if (n.kind != Kind::Unsigned || n.number > UINT32_MAX) return false;
    out = static_cast<uint32_t>(n.number);
    return true;
}

bool read_label(const Node& n, std::optional<std::string>& out) {
    // A null label clears it, so a file can hold null for a link without a label, as to_file_text
    // writes it.
    if (n.kind == Kind::Null) {
        out.reset();
        return true;
    }
    if (n.kind != Kind::String) return false;
    out = n.text;
    return true;
}

bool read_dns(const Node& n, std::vector<IpAddr>& out) {
    if (n.kind != Kind::Array) return false;
    // Built in a local list so that a refused item leaves out untouched; one non-string or
    // non-address item refuses the whole list, and with it the file.
    std::vector<IpAddr> list;
    list.reserve(n.items.size());
    for (const auto& item : n.items) {
        if (item.kind != Kind::String) return false;
        auto ip = parse_ip(item.text);
        if (!ip) return false;
        list.push_back(*ip);
    }
    out = std::move(list);
    return true;
}

// Fields of an object read by name: a known key twice is an error, other
// keys are skipped. `read` gets the index of the key and the value.
template <size_t N, class Read>
bool read_members(const Node& obj, const std::array<std::string_view, N>& keys, Read read) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : obj.members) {
        // Unknown keys are skipped even when repeated; only a known key seen twice, such as {"on":
        // true, "on": false}, refuses the record.
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) continue;
        size_t i = static_cast<size_t>(it - keys.begin());
        if (seen[i]) return false;
        seen[i] = true;
        if (!read(i, value)) return false;
    }
    return true;
}

// The same fields given positionally: missing trailing ones keep their
// defaults, one too many is an error.
template <size_t N, class Read>
bool read_items(const Node& list, Read read) {
    // With N = 8, a list of nine values is refused, and [true] sets only the first field.
    if (list.items.size() > N) return false;
    for (size_t i = 0; i < list.items.size(); ++i) {
        if (!read(i, list.items[i])) return false;
    }
    return true;
}

template <size_t N, class Read>
bool read_record(const Node& n, const std::array<std::string_view, N>& keys, Read read) {
    if (n.kind == Kind::Object) return read_members(n, keys, read);
    if (n.kind == Kind::Array) return read_items<N>(n, read);
    // Scalars and Deep markers are no record.
    return false;
}

constexpr std::array<std::string_view, 3> kLinkKeys{"enabled", "weight", "label"};

bool read_link(const Node& n, LinkPrefs& out) {
    // Filled in a fresh LinkPrefs, so a missing field keeps its default and a refused entry leaves
    // out untouched.
    LinkPrefs p;
    bool ok = read_record(n, kLinkKeys, [&](size_t i, const Node& v) {
        switch (i) {
            case 0: return read_bool(v, p.enabled);
            case 1: return read_weight(v, p.weight);
            default: return read_label(v, p.label);
        }
    });
    if (!ok) return false;
    out = std::move(p);
    return true;
}

bool read_links(const Node& n, std::map<std::string, LinkPrefs>& out) {
    if (n.kind != Kind::Object) return false;
    std::map<std::string, LinkPrefs> links;
    for (const auto& [id, value] : n.members) {
        LinkPrefs p;
        if (!read_link(value, p)) return false;
        links.insert_or_assign(id, std::move(p));  // a repeated id keeps the later entry
    }
    out = std::move(links);
    return true;
}

// In file order, which is also the order of the positional form.
constexpr std::array<std::string_view, 8> kKeys{"on",          "links", "sticky",       "adaptive",
                                                "captureIpv6", "dns",   "checkUpdates", "hideUnavailable"};

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

Settings Settings::defaults() { return Settings{}; }

std::optional<Settings> Settings::parse(std::string_view text) {
    auto doc = persist::parse(text, kMaxDepth);
    if (!doc) return std::nullopt;
    Settings s;
    // Keys absent from the file keep the Settings defaults.
    bool ok = read_record(*doc, kKeys, [&](size_t i, const Node& v) {
        switch (i) {
            case 0: return read_bool(v, s.on);
            case 1: return read_links(v, s.links);
            case 2: return read_bool(v, s.sticky);
            case 3: return read_bool(v, s.adaptive);
            case 4: return read_bool(v, s.capture_ipv6);
            case 5: return read_dns(v, s.dns);
            case 6: return read_bool(v, s.check_updates);
            default: return read_bool(v, s.hide_unavailable);
        }
    });
    if (!ok) return std::nullopt;
    return s;
}

Settings Settings::load(const std::filesystem::path& path) {
    auto text = persist::read(path);
    if (!text) return defaults();
    // A missing, unusable or unparseable file gives the defaults; load itself writes nothing, and
    // the bad file is dealt with at the next save.
    return parse(*text).value_or(defaults());
}

std::string Settings::to_file_text() const {
    std::string out;
    out.reserve(128);
    out += "{\n";
    out += "  \"on\": ";
    out += flag(on);
    out += ",\n  \"links\": ";
    if (links.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        // links is a std::map, so entries come out sorted by id whatever their order in the file.
        for (const auto& [id, p] : links) {
            if (!first) out += ",\n";
            first = false;
            out += "    ";
            out += persist::quote(id);
            out += ": {\n      \"enabled\": ";
            out += flag(p.enabled);
            out += ",\n      \"weight\": ";
            out += std::to_string(p.weight);
            out += ",\n      \"label\": ";
            out += p.label ? persist::quote(*p.label) : std::string("null");
            out += "\n    }";
        }
        out += "\n  }";
    }
    out += ",\n  \"sticky\": ";
    out += flag(sticky);
    out += ",\n  \"adaptive\": ";
    out += flag(adaptive);
    out += ",\n  \"captureIpv6\": ";
    out += flag(capture_ipv6);
    out += ",\n  \"dns\": ";
    if (dns.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (size_t i = 0; i < dns.size(); ++i) {
            if (i) out += ",\n";
            out += "    ";
            // Addresses are written back through to_text, in stored order, duplicates kept.
            out += persist::quote(to_text(dns[i]));
        }
        out += "\n  ]";
    }
    out += ",\n  \"checkUpdates\": ";
    out += flag(check_updates);
    out += ",\n  \"hideUnavailable\": ";
    out += flag(hide_unavailable);
    out += "\n}";
    return out;
}

void Settings::save(const std::filesystem::path& path) const {
    // The check is parse itself, so any file this program would refuse at load is moved aside
    // before the write.
    persist::write(path, to_file_text(), [](std::string_view text) { return parse(text).has_value(); });
}

LinkPrefs Settings::link(std::string_view id) const {
    auto it = links.find(std::string(id));
    // An unknown id gets default preferences rather than an error.
    if (it == links.end()) return LinkPrefs{};
    return it->second;
}

net::Policy Settings::policy() const {
    net::Policy p;
    for (const auto& [id, prefs] : links) {
        // Weights are held within 1..10 only here, not in the file: 0 gives 1 and 25 gives 10;
        // disabled links are still listed.
        p.links.emplace(id, net::LinkPolicy{std::clamp<uint32_t>(prefs.weight, 1, 10), prefs.enabled});
    }
    p.sticky = sticky;
    p.adaptive = adaptive;
    // The policy says whether IPv6 is off, the inverse of the stored capture flag.
    p.ipv6_off = !capture_ipv6;
    return p;
}

}  // namespace qm::app
