// The one place where a flow gets its link: filters the links by policy and
// health, consults the sticky map, lets the balancer pick, and dials or binds
// through the chosen link with one fail-over.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "net/lease.hpp"
#include "net/links.hpp"
#include "net/policy.hpp"
#include "net/sticky.hpp"

namespace qm::net {

class Router {
public:
    // How a TCP connection is made through a link (net::dial::tcp; tests replace it).
    using TcpDialer = std::function<asio::awaitable<Result<asio::ip::tcp::socket>>(LinkInfo, SocketAddr,
                                                                                   std::chrono::nanoseconds)>;
    static constexpr auto kConnectTimeout = std::chrono::seconds(5);
    static constexpr int kAttempts = 2;

    Router(std::shared_ptr<Links> links, Policy policy, TcpDialer dialer = {},
           std::function<Sticky::Clock::time_point()> clock = Sticky::Clock::now);

    std::shared_ptr<Link> choose(bool ipv6, std::optional<std::string_view> site = std::nullopt,
                                 std::span<const std::string> exclude = {});

    asio::awaitable<Result<std::pair<Lease, asio::ip::tcp::socket>>> connect_tcp(SocketAddr dest, std::string site);

    Result<std::pair<Lease, asio::ip::udp::socket>> bind_udp(asio::any_io_executor ex, bool ipv6, std::string_view site);

    void set_policy(Policy policy);
    Policy policy() const;

    const std::shared_ptr<Links>& links() const { return links_; }
    Sticky& sticky() { return sticky_; }

private:
    std::shared_ptr<Links> links_;
    mutable std::shared_mutex policy_mutex_;
    Policy policy_;
    Sticky sticky_;
    TcpDialer dialer_;
};

}  // namespace qm::net
