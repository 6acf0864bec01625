/*
 * Picks a link for each new flow and opens the flow through it. choose filters the links by
 * exclusion, health, address family and per-link policy, returns a sticky site's remembered link
 * if it passed that filter, and otherwise lets the balancer pick by weight and load. connect_tcp
 * and bind_udp call choose up to kAttempts times, excluding each link that failed. The policy sits
 * behind a shared mutex: choose reads it under a shared lock, and set_policy replaces it under an
 * exclusive one.
 */
#include "net/router.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/this_coro.hpp>

#include "common/log.hpp"
#include "net/balancer.hpp"
#include "net/dial.hpp"

namespace qm::net {

namespace {
constexpr const char* kTarget = "quillmarrow_lib::net::router";

Error no_network() { return Error(ErrorKind::NetworkUnreachable, "no network is available"); }
}  // namespace

Router::Router(std::shared_ptr<Links> links, Policy policy, TcpDialer dialer,
               std::function<Sticky::Clock::time_point()> clock)
    : links_(std::move(links)), policy_(std::move(policy)), sticky_(std::move(clock)), dialer_(std::move(dialer)) {
    if (!dialer_) dialer_ = dial::tcp;
}

std::shared_ptr<Link> Router::choose(bool ipv6, std::optional<std::string_view> site,
                                     std::span<const std::string> exclude) {
    std::shared_lock lock(policy_mutex_);
    // With IPv6 turned off, an IPv6 destination gets no link at all, so callers fail with
    // no_network.
    if (ipv6 && policy_.ipv6_off) return nullptr;

    std::vector<std::shared_ptr<Link>> chosen;
    std::vector<uint32_t> weights;
    for (auto& link : links_->all()) {
        // The exclude list holds the ids of links already tried in this connect or bind.
        if (std::find(exclude.begin(), exclude.end(), link->id()) != exclude.end()) continue;
        if (!link->usable()) continue;
        if (ipv6 ? !link->carries_ipv6() : !link->has_ipv4()) continue;
        uint32_t weight = kDefaultWeight;
        // A link without a policy entry keeps weight 5; a disabled entry drops the link entirely.
        if (auto it = policy_.links.find(link->id()); it != policy_.links.end()) {
            if (!it->second.enabled) continue;
            weight = it->second.weight;
        }
        chosen.push_back(std::move(link));
        weights.push_back(weight);
    }

    bool sticky = site && policy_.sticky;
    if (sticky) {
        // A remembered link is used only if it passed this call's filters; a link that is now down
        // or disabled falls through to the balancer, whose pick then replaces the memory.
        if (auto remembered = sticky_.get(*site)) {
            for (auto& link : chosen) {
                if (link->id() == *remembered) return link;
            }
        }
    }

    std::vector<balancer::Candidate> candidates;
    candidates.reserve(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
        const auto& l = chosen[i];
        // Load counts both established and just-started flows on the link.
        candidates.push_back({l->id(), l->peak_rx.load(), weights[i], l->active_flows.load() + l->new_flows.load()});
    }
    auto winner = balancer::pick(candidates, policy_.adaptive);
    if (!winner) return nullptr;
    for (auto& link : chosen) {
        if (link->id() == *winner) {
            if (sticky) sticky_.set(*site, link->id());
            return link;
        }
    }
    return nullptr;
}

asio::awaitable<Result<std::pair<Lease, asio::ip::tcp::socket>>> Router::connect_tcp(SocketAddr dest, std::string site) {
    // Returned unchanged when the first choose already finds no link.
    Error last = no_network();
    std::vector<std::string> tried;
    // With kAttempts at 2, a failed dial gets one fail-over to a different link.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto link = choose(dest.is_ipv6(), site, tried);
        if (!link) break;
        Lease lease(link, kTcp);
        auto r = co_await dialer_(link->info(), dest, kConnectTimeout);
        if (r) co_return std::pair<Lease, asio::ip::tcp::socket>(std::move(lease), std::move(r).value());
        QM_DEBUG(kTarget, "{} via {}: {}", dest, link->id(), r.error().text);
        last = std::move(r).error();
        tried.push_back(link->id());
        // A flow being torn down tries no other link.
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) break;
    }
    co_return last;
}

Result<std::pair<Lease, asio::ip::udp::socket>> Router::bind_udp(asio::any_io_executor ex, bool ipv6,
                                                                 std::string_view site) {
    Error last = no_network();
    std::vector<std::string> tried;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto link = choose(ipv6, site, tried);
        if (!link) break;
        auto fd = dial::pinned_socket(link->info(), ipv6, SOCK_DGRAM, IPPROTO_UDP);
        if (fd) {
            asio::ip::udp::socket sock(ex);
            asio::error_code ec;
            sock.assign(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd->get(), ec);
            if (!ec) {
                // The socket now owns the descriptor, so the wrapper gives up its hold on it.
                fd->release();
                return std::pair<Lease, asio::ip::udp::socket>(Lease(link, kUdp), std::move(sock));
            }
            last = Error::from(ec);
        } else {
            last = std::move(fd).error();
        }
        tried.push_back(link->id());
    }
    return last;
}

void Router::set_policy(Policy policy) {
    bool was_sticky;
    {
        std::shared_lock lock(policy_mutex_);
        was_sticky = policy_.sticky;
    }
    // Clearing the memory when stickiness is switched off means switching it back on later starts
    // with no remembered sites.
    if (was_sticky && !policy.sticky) sticky_.clear();
    std::unique_lock lock(policy_mutex_);
    policy_ = std::move(policy);
}

Policy Router::policy() const {
    std::shared_lock lock(policy_mutex_);
    return policy_;
}

}  // namespace qm::net
