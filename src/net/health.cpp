/*
 * Probes each online link by timing TCP connects through it to fixed public targets, and records
 * the outcome in the link's health. run spawns check_link for every present link, waits for all of
 * them, then sleeps the gap or until stopped. check runs the main probe and the IPv6 probe
 * concurrently. Both go through reach, which stops at the first target that connects.
 */
#include "net/health.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "net/dial.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"

namespace qm::net::health {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kCycleGap = std::chrono::seconds(5);

// An IPv6-only link's main probe uses the IPv6 targets.
std::span<const std::string_view> main_targets(const LinkInfo& info) {
    if (info.ipv4) return kIpv4Targets;
    return kIpv6Targets;
}

}  // namespace

asio::awaitable<void> check_link(std::shared_ptr<Link> link) {
    auto [main, v6] = co_await check(link);
    // With SameAsMain the IPv6 answer is the main probe's, which is known unless the main probe
    // was unknown. ipv6_ok is left untouched when nothing was learned.
    const bool v6_known = v6 == Ipv6Outcome::SameAsMain ? !main.unknown : v6 != Ipv6Outcome::Unknown;
    if (v6_known) link->set_ipv6_ok(v6 == Ipv6Outcome::SameAsMain ? main.latency.has_value() : v6 == Ipv6Outcome::Yes);
    if (main.latency) {
        link->record_success(*main.latency);
        co_return;
    }
    if (main.unknown) co_return;
    // The retry runs only while the link is still usable after this failure. Starting from zero
    // failures, a failed check followed by a failed retry reaches two failures and takes the link
    // Down.
    link->record_failure();
    if (!link->usable()) co_return;
    auto info = link->info();
    auto retry = co_await reach(info, main_targets(info));
    if (retry.latency) {
        link->record_success(*retry.latency);
    } else if (!retry.unknown) {
        link->record_failure();
    }
}

asio::awaitable<void> run(std::shared_ptr<Links> links, rt::watch::Receiver<bool> stop) {
    using Wait = rt::watch::Receiver<bool>::Wait;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        rt::TaskSet set(ex);
        for (auto& link : links->present()) set.spawn(check_link(std::move(link)));
        co_await set.join_all();

        // The gap counts from the end of a cycle, so a slow cycle delays the next one instead of
        // overlapping it.
        auto woke = co_await stop.changed_until(rt::SteadyClock::now() + kCycleGap);
        if (woke == Wait::Closed) co_return;  // the sender is gone
        if (stop.borrow_and_update()) co_return;
    }
}

asio::awaitable<std::pair<Reach, Ipv6Outcome>> check(std::shared_ptr<Link> link) {
    using namespace asio::experimental::awaitable_operators;
    auto [latency, v6] = co_await (probe(link) && probe_ipv6(link));
    co_return std::pair{latency, v6};
}

asio::awaitable<Reach> probe(std::shared_ptr<Link> link) {
    auto info = link->info();
    co_return co_await reach(info, main_targets(info));
}

asio::awaitable<Ipv6Outcome> probe_ipv6(std::shared_ptr<Link> link) {
    auto info = link->info();
    if (!info.ipv6) co_return Ipv6Outcome::No;
    // An IPv6-only link's main probe already covers IPv6, so no second probe is made.
    if (!info.ipv4) co_return Ipv6Outcome::SameAsMain;
    auto v6 = co_await reach(info, kIpv6Targets);
    if (v6.latency) co_return Ipv6Outcome::Yes;
    co_return v6.unknown ? Ipv6Outcome::Unknown : Ipv6Outcome::No;
}

asio::awaitable<Reach> reach(LinkInfo info, std::span<const std::string_view> targets) {
    Reach out;
    for (auto text : targets) {
        auto target = parse_socket_addr(text);
        if (!target) continue;
        auto start = rt::SteadyClock::now();
        auto conn = co_await dial::tcp(info, *target, kConnectTimeout);
        if (!conn) {
            // Only a local shortage makes the outcome unknown. Any other connect failure just
            // moves on to the next target.
            if (dial::is_local_shortage(conn.error())) out.unknown = true;
            continue;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::SteadyClock::now() - start).count();
        asio::error_code ec;
        conn->close(ec);
        // The latency saturates at the uint32_t maximum instead of wrapping. A success also clears
        // any unknown flag that an earlier target set.
        out.latency = static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
        out.unknown = false;
        co_return out;
    }
    co_return out;
}

}  // namespace qm::net::health
