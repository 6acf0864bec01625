// The routing policy: per-link weight and enabled flag, and the sticky,
// adaptive and IPv6-off switches. Built from the settings on every change.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qm::net {

inline constexpr uint32_t kDefaultWeight = 5;

struct LinkPolicy {
    uint32_t weight = kDefaultWeight;  // 1 to 10
    bool enabled = true;

    friend bool operator==(const LinkPolicy&, const LinkPolicy&) = default;
};

struct Policy {
    std::map<std::string, LinkPolicy> links;  // links without an entry: enabled, weight 5
    bool sticky = false;
    bool adaptive = false;
    bool ipv6_off = false;

    friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace qm::net
