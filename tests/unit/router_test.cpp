/*
 * Tests how the router picks a link and how connect_tcp and bind_udp fail over while keeping
 * per-link flow counts, using a fixed link list and a fake dialer instead of real sockets. Net
 * feeds a fixed discovery result into Links and builds Routers whose dial function records each
 * link name asked for and returns either the error set for that name or an unconnected socket. The
 * tests then call choose, connect_tcp and bind_udp and check the choice, the dial order, the log
 * lines and the counters.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/log.hpp"
#include "net/router.hpp"
#include "support/log_records.hpp"
#include "support/run.hpp"

namespace {

using namespace qm;
using namespace qm::net;

// Builds an online ethernet link named link<index>. With v4 it gets 192.168.<index>.2, the index
// cast to one byte; with v6 it gets 2001:db8::<index>. This lets a test give a link one family or
// both.
LinkInfo link_info(uint32_t index, bool v4 = true, bool v6 = false) {
    LinkInfo i;
    i.name = "link" + std::to_string(index);
    i.kind = "ethernet";
    i.index = index;
    if (v4) i.ipv4 = Ipv4Addr(Ipv4Addr::bytes_type{192, 168, static_cast<unsigned char>(index), 2});
    if (v6) i.ipv6 = parse_ip("2001:db8::" + std::to_string(index))->to_v6();
    i.online = true;
    return i;
}

struct Net {
    Discovered found;
    std::shared_ptr<Links> links;
    std::vector<std::string> dialed;
    std::map<std::string, Error> failures;  // link display name -> error

    explicit Net(Discovered d) : found(std::move(d)) {
        // The source lambda captures this, so a Net must stay where it was built for as long as
        // its Links may refresh; the refresh here loads the fixed result.
        links = std::make_shared<Links>(Links::Source{[this] { return found; }, [] { return std::nullopt; }});
        links->refresh();
    }
    // Every Router made here dials through this fake. It insists on a five-second timeout, records
    // the link's display name, then returns the configured failure or an unconnected socket on the
    // coroutine's executor.
    Router router(Policy p = {}) {
        return Router(links, std::move(p),
                      [this](LinkInfo info, SocketAddr, std::chrono::nanoseconds timeout)
                          -> asio::awaitable<Result<asio::ip::tcp::socket>> {
                          EXPECT_EQ(timeout, std::chrono::seconds(5));
                          dialed.push_back(info.name);
                          auto it = failures.find(info.name);
                          if (it != failures.end()) co_return it->second;
                          co_return asio::ip::tcp::socket(co_await asio::this_coro::executor);
                      });
    }
    std::shared_ptr<Link> get(const char* id) { return links->get(id); }
};

std::string id_of(const std::shared_ptr<Link>& l) { return l ? l->id() : "<none>"; }

TEST(RouterChoose, Filters) {
    Net net({{"a", link_info(1)}, {"b", link_info(2, false, true)}, {"c", link_info(3, true, true)},
             {"d", link_info(4)}});
    net.get("b")->set_ipv6_ok(true);
    net.get("c")->set_ipv6_ok(true);
    // Two failures in a row take d down. a is only disabled by policy, b lacks IPv4 and c has both
    // families.
    net.get("d")->record_failure();
    net.get("d")->record_failure();  // down

    Policy p;
    p.links["a"] = {10, false};  // disabled
    auto r = net.router(p);
    EXPECT_EQ(id_of(r.choose(false)), "c");  // a disabled, b has no IPv4, d down
    EXPECT_EQ(id_of(r.choose(true)), "b");   // equal weight and load: bytewise smaller id
    std::vector<std::string> not_b = {"b"};
    // The third argument lists link ids to skip. With b skipped, c is the only other IPv6 link;
    // once c's IPv6 is marked not ok, nothing is left.
    EXPECT_EQ(id_of(r.choose(true, std::nullopt, not_b)), "c");
    net.get("c")->set_ipv6_ok(false);
    EXPECT_EQ(id_of(r.choose(true, std::nullopt, not_b)), "<none>");

    p.ipv6_off = true;
    r.set_policy(p);
    EXPECT_EQ(id_of(r.choose(true)), "<none>");

    // A link without a policy entry has weight 5; an entry brings its weight.
    Policy w;
    w.links["c"] = {6, true};
    r.set_policy(w);
    net.get("d")->record_success(1);
    // c at weight 6 beats a and d at the default 5. At weight 4 it loses to a, which the new
    // policy enables again by having no entry for it.
    EXPECT_EQ(id_of(r.choose(false)), "c");
    w.links["c"] = {4, true};
    r.set_policy(w);
    EXPECT_EQ(id_of(r.choose(false)), "a");
}

TEST(RouterChoose, StickySites) {
    Net net({{"eth0", link_info(1)}, {"wlan0", link_info(2)}});
    Policy p;
    p.sticky = true;
    auto r = net.router(p);
    // With sticky on, the first pick for a site is a fresh one (eth0, the smaller id of two idle
    // links), and it is remembered under the site name.
    EXPECT_EQ(id_of(r.choose(false, std::string_view("example.com"))), "eth0");
    net.get("eth0")->new_flows += 3;  // now wlan0 would win a fresh pick
    EXPECT_EQ(id_of(r.choose(false, std::string_view("example.com"))), "eth0");
    // A site without an entry gets a fresh pick, which now favours wlan0 because eth0 carries
    // three more new flows.
    EXPECT_EQ(id_of(r.choose(false, std::string_view("other.org"))), "wlan0");

    // The remembered link went down: a fresh pick, which replaces the entry.
    net.get("eth0")->record_failure();
    net.get("eth0")->record_failure();
    EXPECT_EQ(id_of(r.choose(false, std::string_view("example.com"))), "wlan0");
    EXPECT_EQ(r.sticky().get("example.com").value_or(""), "wlan0");

    // Off: the map is emptied and never read or written.
    p.sticky = false;
    r.set_policy(p);
    EXPECT_EQ(r.sticky().size(), 0u);
    r.choose(false, std::string_view("example.com"));
    EXPECT_EQ(r.sticky().size(), 0u);
}

// Each case builds links l1..ln whose display names are link1..linkn and makes the named ones
// refuse. It checks the order of dials, the debug lines (one per refused dial), the final error,
// and that each dial counted one new flow.
TEST(RouterConnect, FailOver) {
    auto dest = *parse_socket_addr("203.0.113.10:443");
    struct Case {
        const char* what;
        std::vector<std::string> failing;
        size_t links;
        std::vector<std::string> dialed;
        std::string error;  // empty: success
        size_t records;
    } cases[] = {
        {"first link works", {}, 2, {"link1"}, "", 0},
        {"second link works", {"link1"}, 2, {"link1", "link2"}, "", 1},
        {"both fail: the second error", {"link1", "link2"}, 2, {"link1", "link2"}, "refused by link2", 2},
        {"one link fails: its error", {"link1"}, 1, {"link1"}, "refused by link1", 1},
        {"no link", {}, 0, {}, "no network is available", 0},
    };
    for (const auto& c : cases) {
        Discovered d;
        for (size_t i = 1; i <= c.links; ++i) d.push_back({"l" + std::to_string(i), link_info(static_cast<uint32_t>(i))});
        Net net(d);
        for (const auto& f : c.failing) net.failures[f] = Error(ErrorKind::ConnectionRefused, "refused by " + f);
        auto router = net.router();
        qmtest::LogRecords records(log::Level::Debug);
        auto result = qmtest::run([&]() -> asio::awaitable<Result<std::pair<Lease, asio::ip::tcp::socket>>> {
            co_return co_await router.connect_tcp(dest, "example.com");
        });
        records.stop();
        EXPECT_EQ(net.dialed, c.dialed) << c.what;
        EXPECT_EQ(records.lines().size(), c.records) << c.what;
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.what;
            auto& lease = result->first;
            EXPECT_EQ(lease.link()->open_flows[kTcp].load(), 1u) << c.what;
            EXPECT_EQ(lease.link()->id(), c.dialed.back() == "link1" ? "l1" : "l2");
            // Release drops the open-flow count that the loop below expects to be zero on every
            // link; the second release must not drop it again.
            lease.release();
            lease.release();  // only once
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().text, c.error) << c.what;
            EXPECT_EQ(result.error().kind, c.error == "no network is available" ? ErrorKind::NetworkUnreachable
                                                                               : ErrorKind::ConnectionRefused);
        }
        for (const auto& l : net.links->all()) {
            EXPECT_EQ(l->open_flows[kTcp].load(), 0u) << c.what << " " << l->id();
            // new_flows counts every dial on a link, refused or not, so it equals how often the
            // link's name appears in the dial order.
            EXPECT_EQ(l->new_flows.load(), std::count(c.dialed.begin(), c.dialed.end(), l->info().name)) << c.what;
        }
        if (c.records) {
            // The debug line names the destination and the link id (l1, not the display name
            // link1), followed by the dialer's error text.
            EXPECT_EQ(records.lines()[0], "DEBUG quillmarrow_lib::net::router 203.0.113.10:443 via l1: refused by link1");
        }
    }
}

TEST(RouterBindUdp, NoLinkLeavesCountsAlone) {
    // The link's interface index does not exist: binding fails on both tries
    // (one link, so the second choice finds nothing) and no lease is taken.
    auto info = link_info(999999);
    Net net({{"ghost", info}});
    auto router = net.router();
    asio::io_context io;
    auto r = router.bind_udp(io.get_executor(), false, "1.2.3.4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no interface with index 999999");
    EXPECT_EQ(net.get("ghost")->open_flows[kUdp].load(), 0u);
    EXPECT_EQ(net.get("ghost")->new_flows.load(), 0u);

    auto none = Net({}).router().bind_udp(io.get_executor(), true, "::1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "no network is available");
}

}  // namespace
