// Health probing: every 5 s after the previous cycle ended, each online link
// opens plain TCP connections to public addresses on port 443 through itself,
// and the outcome goes into the link's health.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "net/links.hpp"
#include "rt/watch.hpp"

namespace qm::net::health {

inline constexpr std::string_view kIpv4Targets[] = {"1.1.1.1:443", "8.8.8.8:443"};
inline constexpr std::string_view kIpv6Targets[] = {"[2606:4700:4700::1111]:443", "[2001:4860:4860::8888]:443"};

// What trying a list of targets learned about a link.
struct Reach {
    // The connect latency in milliseconds of the first target that answered.
    std::optional<uint32_t> latency;
    // None answered, and for at least one this machine had no socket to try
    // with (out of descriptors, say): that says nothing about the link.
    bool unknown = false;
};

// Unknown: as for Reach, the probe could not be made.
enum class Ipv6Outcome { No, Yes, SameAsMain, Unknown };

// Runs until the stop watch reads true after a cycle or its sender is gone.
asio::awaitable<void> run(std::shared_ptr<Links> links, rt::watch::Receiver<bool> stop);

// One link's part of a cycle: the check, its outcome recorded in the link's
// health and, after a first failure, the retry. An unknown outcome is not
// recorded.
asio::awaitable<void> check_link(std::shared_ptr<Link> link);

asio::awaitable<std::pair<Reach, Ipv6Outcome>> check(std::shared_ptr<Link> link);
asio::awaitable<Reach> probe(std::shared_ptr<Link> link);
asio::awaitable<Ipv6Outcome> probe_ipv6(std::shared_ptr<Link> link);
asio::awaitable<Reach> reach(LinkInfo info, std::span<const std::string_view> targets);

}  // namespace qm::net::health
