/*
 * Small readers over a headless run of the program. parse turns a status line into JSON, and row
 * and both_links_up look into that line's links array. namespace_state, slurp and settings_text
 * produce text that a test can compare before and after a run. tools_first_path puts the rig's
 * tools directory ahead of this process's PATH.
 */
#include "rig/headless.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qmtest {

// The false turns exceptions off, so a line that is not JSON yields a discarded value instead of
// throwing.
qm::Json parse(const Program::Line& line) { return qm::Json::parse(line.text, nullptr, false); }

qm::Json row(const qm::Json& status, const std::string& id) {
    // Only an array under links is searched, and the first row whose id matches is returned. A row
    // without an id compares as the empty string.
    if (status.contains("links") && status["links"].is_array()) {
        for (const auto& r : status["links"]) {
            if (r.value("id", "") == id) return r;
        }
    }
    return nullptr;
}

bool both_links_up(const qm::Json& status) {
    for (const char* id : {"eth0", "wlan0"}) {
        auto r = row(status, id);
        // A row counts only when health is exactly "up" and latencyMs is an unsigned number, so a
        // missing latency fails it.
        if (r.is_null() || r["health"] != "up" || !r["latencyMs"].is_number_unsigned()) return false;
    }
    return true;
}

uint64_t number(const qm::Json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<uint64_t>() : 0;
}

std::string namespace_state(const Rig& rig) {
    return rig.in(rig.client(), "ip -d link; ip addr; ip route; ip -6 route; "
                                "grep . /proc/sys/net/ipv4/conf/*/rp_filter")
        .out;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string settings_text(bool on) {
    return std::string("{\n  \"on\": ") + (on ? "true" : "false") +
           ",\n  \"links\": {},\n  \"sticky\": false,\n  \"adaptive\": true,\n  \"captureIpv6\": true,\n"
           "  \"dns\": [\n    \"8.8.8.8\",\n    \"1.1.1.1\"\n  ],\n  \"checkUpdates\": false,\n"
           "  \"hideUnavailable\": false\n}";
}

std::string tools_first_path(const Rig& rig) {
    const char* path = std::getenv("PATH");
    // Example: a tools dir of /tmp/qmt-1-0-tools and a PATH of /usr/bin give
    // /tmp/qmt-1-0-tools:/usr/bin. With PATH unset, the fixed list stands in.
    return rig.tools_dir() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

}  // namespace qmtest
