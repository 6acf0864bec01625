// The user's persisted preferences, kept in "settings.json" in the per-user
// configuration folder and rewritten whole after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "net/policy.hpp"

namespace qm::app {

// One link's preferences; only links the user has changed have an entry.
struct LinkPrefs {
    bool enabled = true;
    // Stored as read; only the policy clamps it to 1..10.
    uint32_t weight = net::kDefaultWeight;
    // A display name replacing the interface's name; it comes only from the file.
    std::optional<std::string> label;

    friend bool operator==(const LinkPrefs&, const LinkPrefs&) = default;
};

struct Settings {
    bool on = false;
    std::map<std::string, LinkPrefs> links;  // link id (interface name) to its preferences
    bool sticky = false;
    bool adaptive = true;
    bool capture_ipv6 = true;  // "captureIpv6"
    std::vector<IpAddr> dns{Ipv4Addr({8, 8, 8, 8}), Ipv4Addr({1, 1, 1, 1})};
    bool check_updates = false;     // "checkUpdates"
    bool hide_unavailable = false;  // "hideUnavailable"

    friend bool operator==(const Settings&, const Settings&) = default;

    // Off, no link entries, adaptive and IPv6 on, DNS 8.8.8.8 then 1.1.1.1.
    static Settings defaults();

    // Reads the file; never fails. A file that is missing, unreadable or in
    // any way malformed gives the defaults as a whole and is left as it is.
    static Settings load(const std::filesystem::path& path);
    // The settings held by a file's text, or none when anything in it is wrong.
    static std::optional<Settings> parse(std::string_view text);

    // Rewrites the file (through "settings.json.tmp"); errors are ignored. A
    // file there that `load` could not read is moved aside first, never lost.
    void save(const std::filesystem::path& path) const;
    // The file's text: pretty-printed with two-space indents, keys in a fixed
    // order, no line feed after the final brace.
    std::string to_file_text() const;

    // The entry for the id (exact byte comparison), or the default entry.
    LinkPrefs link(std::string_view id) const;
    // The router's policy: weights clamped to 1..10, labels dropped.
    net::Policy policy() const;
};

}  // namespace qm::app
