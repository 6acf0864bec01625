// The connections list: records built from flow tables at chosen instants,
// rates between consecutive listings, owners and names, order and JSON, and
// the command over a scripted engine.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "app/connections.hpp"
#include "common/json.hpp"
#include "rt/task.hpp"
#include "support/desktop.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using namespace qm::app::status;
using namespace std::chrono_literals;
using sys::linux::sockets::SocketOwners;
using Flows = std::vector<std::shared_ptr<engine::Flow>>;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

SocketAddr sock(const char* text) { return parse_socket_addr(text).value(); }

std::shared_ptr<engine::Flow> flow(uint64_t id, uint8_t proto, const char* source, const char* destination) {
    return std::make_shared<engine::Flow>(id, proto, sock(source), sock(destination));
}

// Process names as the test sets them, counting how often each is asked for.
struct Names {
    std::map<uint32_t, std::string> known;
    std::map<uint32_t, int> asked;
    std::function<std::optional<std::string>(uint32_t)> lookup() {
        return [this](uint32_t pid) -> std::optional<std::string> {
            ++asked[pid];
            auto it = known.find(pid);
            if (it == known.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Listings at instants the test chooses.
struct Listing {
    FlowCounts counts;
    SocketOwners owners;
    Names names;
    LinkNames links{{"eth0", "Wired"}, {"wlan0", "Home Wi-Fi"}};
    std::vector<Connection> at(const Flows& flows, std::chrono::steady_clock::time_point now) {
        return connections(flows, owners, names.lookup(), links, counts, now);
    }
};

const Connection* find(const std::vector<Connection>& list, uint64_t id) {
    for (const auto& c : list) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

TEST(Connections, RatesAreMeasuredBetweenConsecutiveListings) {
    Listing listing;
    auto a = flow(0, engine::kProtoTcp, "10.77.0.1:40000", "203.0.113.10:443");
    a->rx = 5000;
    a->tx = 100;
    auto t0 = a->started + 2s;

    // The first listing knows no earlier one: every rate is 0, the totals show.
    auto first = listing.at({a}, t0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].rx, 5000u);
    EXPECT_EQ(first[0].tx, 100u);
    EXPECT_EQ(first[0].rx_rate, 0u);
    EXPECT_EQ(first[0].tx_rate, 0u);
    EXPECT_EQ(listing.counts.taken_at, t0);
    EXPECT_EQ(listing.counts.counts.at(0).rx, 5000u);
    EXPECT_EQ(listing.counts.counts.at(0).tx, 100u);

    // Half a second later, 1000 bytes more received: 2000 per second. A flow
    // the previous listing did not see has no rates yet.
    a->rx += 1000;
    auto b = flow(1, engine::kProtoUdp, "10.77.0.1:5353", "8.8.8.8:53");
    b->rx = 700;
    auto second = listing.at({a, b}, t0 + 500ms);
    EXPECT_EQ(find(second, 0)->rx_rate, 2000u);
    EXPECT_EQ(find(second, 0)->tx_rate, 0u);
    EXPECT_EQ(find(second, 1)->rx_rate, 0u);

    // A counter that went back gives 0; five bytes in 1.5 s are 3 per second,
    // the fraction dropped. Ended flows drop out of the counts.
    a->tx = 50;
    b->rx += 5;
    auto third = listing.at({a, b}, t0 + 2000ms);
    EXPECT_EQ(find(third, 0)->tx_rate, 0u);
    EXPECT_EQ(find(third, 1)->rx_rate, 3u);
    auto fourth = listing.at({b}, t0 + 3000ms);
    EXPECT_EQ(listing.counts.counts.size(), 1u);
    EXPECT_EQ(find(fourth, 1)->rx_rate, 0u);
}

// A stalled main loop runs the page's one-second timer twice in a row: the
// second listing comes a few milliseconds after the first, while a counter
// has just moved by one 64 KiB step.
TEST(Connections, AListingTooSoonKeepsTheRatesShownAndTheWindow) {
    Listing listing;
    auto a = flow(0, engine::kProtoTcp, "10.77.0.1:40000", "203.0.113.10:443");
    auto t = a->started;
    listing.at({a}, t);
    a->rx = 1'000'000;
    EXPECT_EQ(listing.at({a}, t + 1s)[0].rx_rate, 1'000'000u);

    a->rx += 65536;
    auto soon = listing.at({a}, t + 1s + 3ms);
    EXPECT_EQ(soon[0].rx_rate, 1'000'000u) << "not 65536 bytes over 3 ms";
    EXPECT_EQ(soon[0].rx, 1'065'536u) << "the totals are current";
    // Just under the shortest window, still the rates shown.
    EXPECT_EQ(listing.at({a}, t + 1s + 499ms)[0].rx_rate, 1'000'000u);

    // The window went on from the listing at 1 s: the step is measured over
    // the half second since.
    EXPECT_EQ(listing.at({a}, t + 1500ms)[0].rx_rate, 131'072u);

    // A clock that went back measures nothing and keeps the window.
    a->rx += 1000;
    EXPECT_EQ(listing.at({a}, t + 1s)[0].rx_rate, 131'072u);
    EXPECT_EQ(listing.at({a}, t + 2500ms)[0].rx_rate, 1000u);
}

TEST(Connections, RatesStopAtTheLinksLineRate) {
    Listing listing;
    LinkSpeeds speeds{{"eth0", 10'000'000}};  // 80 Mbit/s
    auto capped = flow(0, engine::kProtoTcp, "10.77.0.1:40000", "203.0.113.10:443");
    capped->link_id.set("eth0");
    auto free_link = flow(1, engine::kProtoTcp, "10.77.0.1:40001", "203.0.113.10:443");
    free_link->link_id.set("wlan0");  // its interface reports no speed
    auto t = capped->started;
    connections({capped, free_link}, {}, listing.names.lookup(), listing.links, listing.counts, t, speeds);
    // A relay that fell behind reads 12 MB of backlog within one second.
    capped->rx = capped->tx = free_link->rx = 12'000'000;
    auto list = connections({capped, free_link}, {}, listing.names.lookup(), listing.links, listing.counts, t + 1s, speeds);
    EXPECT_EQ(find(list, 0)->rx_rate, 10'000'000u);
    EXPECT_EQ(find(list, 0)->tx_rate, 10'000'000u);
    EXPECT_EQ(find(list, 1)->rx_rate, 12'000'000u);

    // Without a cap a huge rate saturates.
    free_link->rx = kMax;
    list = connections({free_link}, {}, listing.names.lookup(), listing.links, listing.counts, t + 1500ms, speeds);
    EXPECT_EQ(list[0].rx_rate, kMax);
}

TEST(Connections, AFlowKeepsTheApplicationFoundUntilItEnds) {
    Listing listing;
    listing.owners = {{{true, 40000}, 42}};
    listing.names.known = {{42, "python3"}};
    auto a = flow(0, engine::kProtoTcp, "10.77.0.1:40000", "203.0.113.10:443");
    auto t = a->started;
    EXPECT_EQ(listing.at({a}, t)[0].app, "python3");

    // The application closed its socket (or this scan missed it) while the
    // flow still drains toward it.
    listing.owners.clear();
    EXPECT_EQ(listing.at({a}, t + 100ms)[0].app, "python3");
    EXPECT_EQ(listing.at({a}, t + 2s)[0].app, "python3");

    // Once the flow has left the table, its name is forgotten.
    auto b = flow(1, engine::kProtoTcp, "10.77.0.1:40002", "203.0.113.10:443");
    listing.at({b}, t + 3s);
    EXPECT_FALSE(listing.counts.counts.contains(0));
    EXPECT_EQ(find(listing.at({a, b}, t + 4s), 0)->app, std::nullopt) << "its name was forgotten";
}

TEST(Connections, ApplicationsAreFoundByProtocolAndSourcePort) {
    Listing listing;
    listing.owners = {{{false, 5353}, 41}, {{true, 40000}, 42}, {{true, 40001}, 42}, {{true, 40002}, 43}};
    listing.names.known = {{41, "avahi-daemon"}, {42, "firefox"}};
    auto udp = flow(0, engine::kProtoUdp, "10.77.0.1:5353", "224.0.0.251:5353");
    auto tcp_same_port = flow(1, engine::kProtoTcp, "10.77.0.1:5353", "203.0.113.10:80");
    auto browser1 = flow(2, engine::kProtoTcp, "10.77.0.1:40000", "203.0.113.10:443");
    auto browser2 = flow(3, engine::kProtoTcp, "[fd77:6d70::1]:40001", "[2606:4700:4700::1111]:443");
    auto nameless1 = flow(4, engine::kProtoTcp, "10.77.0.1:40002", "203.0.113.10:443");
    auto nameless2 = flow(5, engine::kProtoTcp, "10.77.0.1:40002", "203.0.113.10:443");
    auto list = listing.at({udp, tcp_same_port, browser1, browser2, nameless1, nameless2}, udp->started);

    EXPECT_EQ(find(list, 0)->app, "avahi-daemon");
    EXPECT_EQ(find(list, 1)->app, std::nullopt) << "a TCP flow does not take a UDP socket's owner";
    EXPECT_EQ(find(list, 2)->app, "firefox");
    EXPECT_EQ(find(list, 3)->app, "firefox");
    EXPECT_EQ(find(list, 4)->app, std::nullopt) << "an owner without a name";
    EXPECT_EQ(find(list, 5)->app, std::nullopt);
    // Each process is asked once per listing, a missing name included.
    EXPECT_EQ(listing.names.asked, (std::map<uint32_t, int>{{41, 1}, {42, 1}, {43, 1}}));
    listing.at({browser1}, udp->started);
    EXPECT_EQ(listing.names.asked[42], 2) << "the cache lives for one listing";
}

TEST(Connections, RecordsCarryHostLinkDestinationAndAge) {
    Listing listing;
    listing.links["usb0"] = "";  // a stored empty label
    auto sniffed = flow(7, engine::kProtoTcp, "10.77.0.1:40000", "[2606:4700:4700::1111]:443");
    sniffed->host.set("cdn.example.com");
    sniffed->link_id.set("wlan0");
    auto unlinked = flow(8, engine::kProtoUdp, "10.77.0.1:40001", "8.8.8.8:53");
    auto gone_link = flow(9, engine::kProtoTcp, "10.77.0.1:40002", "203.0.113.10:80");
    gone_link->link_id.set("ppp0");
    auto labelled = flow(10, engine::kProtoTcp, "10.77.0.1:40003", "203.0.113.10:80");
    labelled->link_id.set("usb0");
    auto list = listing.at({sniffed, unlinked, gone_link, labelled}, sniffed->started + 3700ms);

    const auto* c = find(list, 7);
    EXPECT_EQ(c->proto, "tcp");
    EXPECT_EQ(c->host, "cdn.example.com");
    EXPECT_EQ(c->destination, "[2606:4700:4700::1111]:443");
    EXPECT_EQ(c->link_id, "wlan0");
    EXPECT_EQ(c->link_name, "Home Wi-Fi");
    EXPECT_EQ(c->seconds, 3u);

    c = find(list, 8);
    EXPECT_EQ(c->proto, "udp");
    EXPECT_EQ(c->host, std::nullopt);
    EXPECT_EQ(c->destination, "8.8.8.8:53");
    EXPECT_EQ(c->link_id, std::nullopt);
    EXPECT_EQ(c->link_name, std::nullopt);

    EXPECT_EQ(find(list, 9)->link_id, "ppp0");
    EXPECT_EQ(find(list, 9)->link_name, std::nullopt) << "an id that names no current link";
    EXPECT_EQ(find(list, 10)->link_name, "");

    // A flow that started after the instant of the listing is 0 seconds old.
    auto young = flow(11, engine::kProtoTcp, "10.77.0.1:40004", "203.0.113.10:80");
    EXPECT_EQ(listing.at({young}, young->started - 1s)[0].seconds, 0u);
}

TEST(Connections, TheBusiestComeFirstThenTheBiggest) {
    struct Case {
        uint64_t before, after;  // bytes received at the two listings, one second apart
    };
    // Rate sums 500, 300, 300 and 0; byte sums 600, 9300, 9500 and 0. The 500
    // one leads with the fewest bytes; of the equal rates, more bytes first.
    const Case cases[] = {{100, 600}, {9000, 9300}, {9200, 9500}, {0, 0}};
    Listing listing;
    Flows flows;
    for (size_t i = 0; i < std::size(cases); ++i) {
        flows.push_back(flow(i, engine::kProtoTcp, "10.77.0.1:40000", "203.0.113.10:80"));
        flows.back()->rx = cases[i].before;
    }
    auto t = flows[0]->started;
    listing.at(flows, t);
    for (size_t i = 0; i < std::size(cases); ++i) flows[i]->rx = cases[i].after;
    std::vector<uint64_t> order;
    for (const auto& c : listing.at(flows, t + 1s)) order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 2, 1, 3}));

    Connection huge;
    huge.rx_rate = huge.tx_rate = huge.rx = huge.tx = kMax;
    EXPECT_EQ(connection_key(huge), (std::pair<uint64_t, uint64_t>{kMax, kMax})) << "sums saturate";
}

TEST(Connections, JsonKeysInOrderWithNulls) {
    Connection c;
    c.id = 3;
    c.proto = "udp";
    c.destination = "[2001:db8::1]:53";
    c.rx = 1;
    c.tx = 2;
    c.rx_rate = 3;
    c.tx_rate = 4;
    c.seconds = 5;
    EXPECT_EQ(compact(to_json(c)),
              R"({"id":3,"proto":"udp","app":null,"host":null,"destination":"[2001:db8::1]:53","linkId":null,)"
              R"("linkName":null,"rx":1,"tx":2,"rxRate":3,"txRate":4,"seconds":5})");
    c.app = "curl";
    c.host = "example.com";
    c.link_id = "eth0";
    c.link_name = "Wired";
    EXPECT_EQ(compact(to_json(std::vector<Connection>{c})),
              R"([{"id":3,"proto":"udp","app":"curl","host":"example.com","destination":"[2001:db8::1]:53",)"
              R"("linkId":"eth0","linkName":"Wired","rx":1,"tx":2,"rxRate":3,"txRate":4,"seconds":5}])");
    EXPECT_EQ(compact(to_json(std::vector<Connection>{})), "[]");
}

// The page's text is written row by row; it must be the whole document's,
// escapes and replaced bytes included.
TEST(Connections, TheRowByRowTextIsTheDocumentsText) {
    Connection plain;
    plain.id = 1;
    plain.proto = "tcp";
    plain.destination = "203.0.113.10:443";
    Connection odd = plain;
    odd.id = 2;
    odd.app = std::string("tab\there \"quoted\" back\\slash \x01");
    odd.link_name = "Caf\xc3\xa9 \xff\xfe broken";
    odd.host = "\xe2\x82";  // cut short
    odd.rx = kMax;
    for (const auto& list : {std::vector<Connection>{}, std::vector<Connection>{plain},
                             std::vector<Connection>{odd, plain, odd}}) {
        EXPECT_EQ(to_compact_json(list), compact(to_json(list)));
    }
}

TEST(BuildLinkNames, AStoredLabelWinsEvenWhenEmpty) {
    net::Links links(net::Links::Source{[] {
                                            return net::Discovered{{"eth0", qmtest::interface_info(2, "Wired")},
                                                                   {"wlan0", qmtest::interface_info(3, "Wireless")},
                                                                   {"usb0", qmtest::interface_info(4, "Phone")}};
                                        },
                                        [] { return std::nullopt; }});
    links.refresh();
    Settings settings;
    settings.links["eth0"] = LinkPrefs{true, 5, "Office cable"};
    settings.links["usb0"] = LinkPrefs{true, 5, ""};
    settings.links["wlan0"] = LinkPrefs{false, 2, std::nullopt};
    EXPECT_EQ(build_link_names(settings, links.all()),
              (LinkNames{{"eth0", "Office cable"}, {"wlan0", "Wireless"}, {"usb0", ""}}));
}

// --- the command -------------------------------------------------------------

Owners fake_owners(SocketOwners sockets, std::map<uint32_t, std::string> names, int* scans = nullptr) {
    return Owners{[sockets, scans] {
                      if (scans) ++*scans;
                      return sockets;
                  },
                  [names](uint32_t pid) -> std::optional<std::string> {
                      auto it = names.find(pid);
                      if (it == names.end()) return std::nullopt;
                      return it->second;
                  }};
}

TEST(ListConnections, WhileOffTheListIsEmptyAndTheCountsStay) {
    qmtest::Desktop d;
    d.state->with_flow_counts([](FlowCounts& f) {
        f.counts[4].rx = 1;
        f.taken_at = std::chrono::steady_clock::now();
    });
    int scans = 0;
    EXPECT_TRUE(commands::list_connections(*d.state, fake_owners({}, {}, &scans)).empty());
    EXPECT_EQ(scans, 0) << "no /proc scan while off";
    EXPECT_EQ(d.state->with_flow_counts([](FlowCounts& f) { return f.counts.size(); }), 1u);
}

TEST(ListConnections, ListsTheRunningEnginesFlowsWithTheirApplicationsAndLinkNames) {
    qmtest::Desktop d;
    d.state->update_settings([](Settings& s) { s.links["eth0"] = LinkPrefs{true, 5, "Office cable"}; });
    ASSERT_TRUE(d.run(d.state->turn_on()).ok());
    auto flows = d.engine().last_flows;
    auto web = flows->open(engine::kProtoTcp, sock("10.77.0.1:40000"), sock("203.0.113.10:443"));
    web->link_id.set("eth0");
    web->host.set("cdn.example.com");
    web->rx = 4000;
    auto dns = flows->open(engine::kProtoUdp, sock("10.77.0.1:5353"), sock("8.8.8.8:53"));
    dns->link_id.set("wlan0");
    auto owners = fake_owners({{{true, 40000}, 100}, {{false, 5353}, 200}}, {{100, "firefox"}, {200, "resolved"}});

    auto first = commands::list_connections(*d.state, owners);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].id, web->id) << "more bytes first while no rates are known";
    EXPECT_EQ(first[0].app, "firefox");
    EXPECT_EQ(first[0].link_name, "Office cable");
    EXPECT_EQ(first[0].rx_rate, 0u);
    EXPECT_EQ(first[1].app, "resolved");
    EXPECT_EQ(first[1].link_name, "Wireless");

    std::this_thread::sleep_for(kMinRateWindow);
    dns->tx = 100'000;
    auto second = commands::list_connections(*d.state, owners);
    EXPECT_EQ(second[0].id, dns->id) << "the busier flow first";
    EXPECT_GT(second[0].tx_rate, 0u);

    // Turning off empties the counts: after the next turn-on, rates start at 0.
    d.run(d.state->turn_off(false));
    EXPECT_TRUE(commands::list_connections(*d.state, owners).empty());
    EXPECT_TRUE(d.state->with_flow_counts([](FlowCounts& f) { return f.counts.empty() && !f.taken_at; }));
}

// A walk of /proc that the test holds until it lets go, noting where and how
// often it runs at once.
struct HeldScan {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> running{0}, most{0}, scans{0};
    std::atomic<bool> on_caller{false};
    const std::thread::id caller = std::this_thread::get_id();

    Owners owners() {
        return Owners{[this] {
                          if (std::this_thread::get_id() == caller) on_caller = true;
                          const int now = ++running;
                          int seen = most.load();
                          while (now > seen && !most.compare_exchange_weak(seen, now)) {
                          }
                          ++scans;
                          {
                              std::unique_lock lock(mutex);
                              cv.wait(lock, [this] { return released; });
                          }
                          --running;
                          return SocketOwners{{{true, 40000}, 7}};
                      },
                      [](uint32_t) -> std::optional<std::string> { return "firefox"; }};
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// What one request of the command got.
struct Answer {
    std::atomic<bool> done{false};
    std::optional<Listed> listed;
};

rt::TaskHandle request(asio::any_io_executor ex, std::shared_ptr<AppState> state, Owners owners, Answer& answer,
                       std::chrono::milliseconds patience = commands::kListingPatience) {
    return rt::spawn(ex, [](std::shared_ptr<AppState> state, Owners owners, Answer& answer,
                            std::chrono::milliseconds patience) -> asio::awaitable<void> {
        answer.listed = co_await commands::list_connections(std::move(state), std::move(owners), patience);
        answer.done = true;
    }(std::move(state), std::move(owners), answer, patience));
}

bool lists_firefox(const Answer& answer) {
    return answer.done && answer.listed && answer.listed->ok() && answer.listed->value()->size() == 1 &&
           (*answer.listed->value())[0].app == "firefox";
}

// Requests that come faster than listings end used to queue, each for a
// listing of its own: under load, with a listing taking seconds, the last
// of a dozen waited half a minute. Now every request made while a listing
// runs gets that listing.
TEST(ListConnections, RequestsMadeWhileAListingRunsShareIt) {
    qmtest::Desktop d;
    ASSERT_TRUE(d.run(d.state->turn_on()).ok());
    d.engine().last_flows->open(engine::kProtoTcp, sock("10.77.0.1:40000"), sock("203.0.113.10:443"));

    HeldScan scan;
    constexpr int kRequests = 12;
    std::vector<Answer> answers(kRequests);
    std::vector<rt::TaskHandle> tasks;
    // All on one worker, and the scan let go by a handler queued after them:
    // each request has made its call before the first listing can end.
    auto ex = d.rt.executor();
    for (auto& answer : answers) tasks.push_back(request(ex, d.state, scan.owners(), answer));
    asio::post(ex, [&scan] { scan.release(); });
    for (auto& task : tasks) d.run(task.join());

    for (const auto& answer : answers) EXPECT_TRUE(lists_firefox(answer));
    EXPECT_EQ(scan.scans.load(), 1) << "each request walked /proc on its own";
    EXPECT_EQ(scan.most.load(), 1) << "two listings walked /proc at once";
    EXPECT_FALSE(scan.on_caller.load());

    // A request after the listing has ended gets a listing of its own.
    Answer later;
    d.run(request(ex, d.state, scan.owners(), later).join());
    EXPECT_TRUE(lists_firefox(later));
    EXPECT_EQ(scan.scans.load(), 2);
}

// A walk of /proc that hangs (a read held up by a process that is starting
// a program) still answers every request: with a failure once the patience
// has run out, never with a second walk beside the first. When the walk
// ends, the list comes.
TEST(ListConnections, AHungScanIsAnsweredAndNotStartedTwice) {
    qmtest::Desktop d;
    ASSERT_TRUE(d.run(d.state->turn_on()).ok());
    d.engine().last_flows->open(engine::kProtoTcp, sock("10.77.0.1:40000"), sock("203.0.113.10:443"));

    HeldScan scan;
    Answer first, again;
    auto first_task = request(d.rt.executor(), d.state, scan.owners(), first, 50ms);
    // The page asks again once it has its answer.
    auto answered = [](const Answer& a) {
        for (int i = 0; i < 2000 && !a.done; ++i) std::this_thread::sleep_for(10ms);
        return a.done.load();
    };
    const bool first_answered = answered(first);
    if (first_answered) (void)request(d.rt.executor(), d.state, scan.owners(), again, 50ms);
    const bool again_answered = first_answered && answered(again);
    scan.release();
    d.run(first_task.join());

    ASSERT_TRUE(first_answered) << "a request went unanswered while /proc hung";
    ASSERT_TRUE(first.listed && !first.listed->ok());
    EXPECT_EQ(first.listed->error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(first.listed->error().text, "listing the connections failed: no list within 50 ms");
    EXPECT_TRUE(again_answered);
    EXPECT_EQ(scan.scans.load(), 1) << "the hung walk was started again beside itself";

    Answer after;
    d.run(request(d.rt.executor(), d.state, scan.owners(), after).join());
    EXPECT_TRUE(lists_firefox(after));
}

}  // namespace
