// The capture engine from start to stop, as a user meets it: it runs in a
// client namespace with two uplinks while ordinary tools (curl, openssl,
// ping) and plain sockets reach test servers in a world namespace; stopping
// leaves the namespace as it found it; a leftover adapter is cleaned up; and
// a process that has the network capabilities without being root leaves the
// system resolver alone.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "engine/stack/core.hpp"
#include "rig/rig.hpp"
#include "support/log_records.hpp"
#include "support/running.hpp"
#include "support/sockets.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using qmtest::Rig;
using qmtest::Running;
using qmtest::sh;
using qmtest::wait_for;

constexpr const char* kEngineTarget = "quillmarrow_lib::engine";
const std::vector<std::string> kCaptureRoutes = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
// The uplinks' own addresses, as the world sees them.
const std::set<std::string> kUplinkAddresses = {"192.168.10.2", "192.168.20.2", "2001:db8:10::2", "2001:db8:20::2"};

SocketAddr sock(const char* text) { return parse_socket_addr(text).value(); }

// The engine's own records, as "LEVEL message".
struct Recording : qmtest::LogRecords {
    Recording() : LogRecords(log::Level::Info, kEngineTarget) {}
};

std::string last(const std::vector<std::string>& lines) { return lines.empty() ? "<none>" : lines.back(); }

std::string adapter_up(uint32_t index) { return "INFO adapter up on interface " + std::to_string(index); }

std::string rp_filter(const std::string& entry) {
    std::ifstream f("/proc/sys/net/ipv4/conf/" + entry + "/rp_filter");
    std::string v;
    std::getline(f, v);
    return v;
}

// Every capture route through the device, as `ip` lists them.
std::vector<std::string> capture_routes_via(const std::string& dev) {
    std::vector<std::string> out;
    for (const auto& r : kCaptureRoutes) {
        std::string family = r.find(':') != std::string::npos ? "-6 " : "";
        if (sh("ip " + family + "route show " + r).out.find("dev " + dev) != std::string::npos) out.push_back(r);
    }
    return out;
}

// What the engine may change in its namespace: interfaces, addresses, main
// routes and every reverse-path filter value.
std::map<std::string, std::string> namespace_state() {
    std::map<std::string, std::string> state;
    for (const char* c : {"ip -d link", "ip addr", "ip route", "ip -6 route"}) state[c] = sh(c).out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/net/ipv4/conf")) {
        auto name = entry.path().filename().string();
        state["rp_filter of " + name] = rp_filter(name);
    }
    return state;
}

// The address the test servers saw the connection come from.
std::string whoami(const SocketAddr& server) {
    auto fd = qmtest::tcp_connect(server);
    if (!fd) return "<no connection>";
    return qmtest::recv_line(fd.get()).value_or("<no answer>");
}

// A DNS query for example.com (type A), as a resolver sends it.
std::string dns_query() {
    std::string q("\x4a\x17\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    q += std::string("\x07" "example" "\x03" "com" "\x00", 13);
    q += std::string("\x00\x01\x00\x01", 4);
    return q;
}

// ---------------------------------------------------------------------------
// Outer tests: build the namespaces, then run the inner test inside them.

void expect_passed(const qmtest::Cmd& r) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST(EngineNs, CarriesEveryKindOfTraffic) {
    QM_REQUIRE_NETNS();
    // A self-signed certificate for the TLS service, made for this run.
    qmtest::TempDir tls;
    auto cert = (tls / "cert.pem").string(), key = (tls / "key.pem").string();
    auto made = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                   "/CN=cdn.example.com -keyout " + key + " -out " + cert);
    ASSERT_EQ(made.status, 0) << made.out;
    Rig rig;
    rig.start_servers({"--tls", cert, key});
    expect_passed(rig.run_test(rig.client(), "EngineNsInner.DISABLED_Traffic"));
}

TEST(EngineNs, StopRestoresTheNamespace) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    // Strict filtering on a few entries, so that the engine really loosens
    // something (and adapters created meanwhile start strict too).
    rig.must(rig.client(), "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1 "
                           "net.ipv4.conf.eth0.rp_filter=1");
    expect_passed(rig.run_test(rig.client(), "EngineNsInner.DISABLED_StopRestores"));
    // As root the engine gives the adapter the servers of the settings.
    EXPECT_EQ(rig.resolvectl_calls(), "dns QuillMarrow 8.8.8.8 2606:4700:4700::1111\ndomain QuillMarrow ~.\n");
}

TEST(EngineNs, StartRemovesALeftoverAdaptersCaptureRoutes) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    auto c = rig.client();
    rig.must(c, "ip tuntap add mode tun name QuillMarrow && ip link set QuillMarrow up");
    for (const auto& r : kCaptureRoutes) {
        rig.must(c, std::string("ip ") + (r.find(':') != std::string::npos ? "-6 " : "") + "route add " + r +
                        " dev QuillMarrow proto static");
    }
    expect_passed(rig.run_test(c, "EngineNsInner.DISABLED_Leftover"));
}

TEST(EngineNs, WithoutRootTheSystemResolverKeepsItsSettings) {
    QM_REQUIRE_NETNS();
    if (sh("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    Rig rig;
    rig.start_servers();
    rig.must(rig.client(), "sysctl -qw net.ipv4.conf.all.rp_filter=1");
    // The desktop road: an ordinary user whose process holds the two
    // capabilities, with /dev/net/tun open to every user as desktop systems
    // have it (a fresh node in a mount namespace of the test's own).
    auto r = rig.run_test(rig.client(), "EngineNsInner.DISABLED_WithoutRoot", {},
                          "unshare --mount --propagation private sh -c '"
                          "mount -t tmpfs -o mode=755 tmpfs /dev/net && mknod -m 666 /dev/net/tun c 10 200 && "
                          "exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+net_admin,+net_raw "
                          "--ambient-caps=+net_admin,+net_raw \"$0\" \"$@\"'");
    expect_passed(r);
    EXPECT_EQ(rig.resolvectl_calls(), "") << "no child process is started";
}

TEST(EngineNs, ReadOnlyFilterFilesOnlyWarn) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.must(rig.client(), "sysctl -qw net.ipv4.conf.all.rp_filter=1");
    // /proc/sys read-only for the inner test alone, in a mount namespace of
    // its own.
    auto r = rig.run_test(rig.client(), "EngineNsInner.DISABLED_ReadOnlyRpFilter", {},
                          "unshare --mount --propagation private sh -c "
                          "'mount -o bind,ro /proc/sys /proc/sys && exec \"$0\" \"$@\"'");
    expect_passed(r);
}

// ---------------------------------------------------------------------------
// Inner tests: run inside the client namespace.

TEST(EngineNsInner, DISABLED_Traffic) {
    Running on;
    ASSERT_TRUE(on.engine);
    // The debug records of failed connects and flows, shown when a check fails.
    qmtest::LogRecords debug(log::Level::Debug);
    struct Show {
        qmtest::LogRecords& records;
        ~Show() {
            if (::testing::Test::HasFailure()) {
                for (const auto& line : records.lines()) std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    } show{debug};

    // HTTP with curl over both address families; the answer names the uplink
    // the connection left on.
    for (const char* url : {"http://203.0.113.10:8080/", "http://[2001:db8:f00::10]:8080/"}) {
        auto r = sh(std::string("curl -sS -g --max-time 10 ") + url);
        EXPECT_EQ(r.status, 0) << url << ": " << r.out;
        EXPECT_EQ(kUplinkAddresses.count(r.out.substr(0, r.out.find('\n'))), 1u) << url << ": " << r.out;
    }
    // HTTPS to a name.
    {
        auto r = sh("curl -sS -k --max-time 10 --resolve cdn.example.com:8443:203.0.113.10 "
                    "https://cdn.example.com:8443/");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(kUplinkAddresses.count(r.out.substr(0, r.out.find('\n'))), 1u) << r.out;
    }
    ASSERT_TRUE(on.settles());

    // While a TLS connection stays open, its flow carries the server name of
    // its greeting.
    {
        qmtest::TempDir tmp;
        auto out = (tmp / "s_client.out").string();
        FILE* client = ::popen(("timeout 20 openssl s_client -connect 203.0.113.10:8443 -servername cdn.example.com "
                                ">" + out + " 2>&1")
                                   .c_str(),
                               "w");
        ASSERT_TRUE(client);
        std::shared_ptr<engine::Flow> flow;
        bool handshake = wait_for(
            [&] {
                for (const auto& f : on.engine->flows()->snapshot()) {
                    if (f->destination.port == 8443 && f->link_id.has_value()) flow = f;
                }
                std::ifstream f(out);
                std::string text(std::istreambuf_iterator<char>(f), {});
                return flow && text.find("BEGIN CERTIFICATE") != std::string::npos;
            },
            10s);
        EXPECT_TRUE(handshake);
        if (flow) {
            EXPECT_EQ(flow->proto, engine::kProtoTcp);
            EXPECT_EQ(to_text(flow->destination.ip), "203.0.113.10");
            EXPECT_EQ(flow->host.get().value_or("<none>"), "cdn.example.com");
            auto link = flow->link_id.get().value_or("<none>");
            EXPECT_TRUE(link == "eth0" || link == "wlan0") << link;
        } else {
            ADD_FAILURE() << "no flow to port 8443 in the table";
        }
        flow.reset();
        ::pclose(client);  // the end of its input ends the client
        EXPECT_TRUE(on.settles()) << "the TLS flow leaves the table when the connection ends";
    }

    // An echo request is answered.
    {
        auto r = sh("ping -c 2 -i 0.3 -W 3 203.0.113.10");
        EXPECT_NE(r.out.find("2 received"), std::string::npos) << r.out;
    }

    // Forty short connections from eight threads at once: both uplinks carry
    // a fair part of them, as the server sees it.
    {
        std::mutex mutex;
        std::map<std::string, int> seen;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    auto from = whoami(sock("203.0.113.10:80"));
                    std::lock_guard lock(mutex);
                    ++seen[from];
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(seen["192.168.10.2"] + seen["192.168.20.2"], 40) << ::testing::PrintToString(seen);
        EXPECT_GE(seen["192.168.10.2"], 10) << ::testing::PrintToString(seen);
        EXPECT_GE(seen["192.168.20.2"], 10) << ::testing::PrintToString(seen);
        for (auto& l : on.links->all()) EXPECT_GT(l->rx_bytes.load(), 0u) << l->id();
        EXPECT_TRUE(on.settles());
    }

    // Datagrams: a time query and DNS queries over both families, each
    // answered; a DNS flow ends with its answer, the other stays.
    {
        const std::string query = dns_query();
        const std::pair<const char*, std::string> cases[] = {
            {"203.0.113.10:123", "time-query"},
            {"8.8.8.8:53", query},
            {"[2001:4860:4860::8888]:53", query},
        };
        std::vector<UniqueFd> sockets;
        for (const auto& [server, payload] : cases) {
            auto fd = qmtest::udp_connect(sock(server));
            ASSERT_TRUE(fd) << server;
            ASSERT_TRUE(qmtest::send_all(fd.get(), payload)) << server;
            EXPECT_EQ(qmtest::udp_recv(fd.get(), 3000).value_or("<none>"), payload) << server;
            sockets.push_back(std::move(fd));
        }
        EXPECT_TRUE(wait_for([&] { return on.engine->flows()->len() == 1; }, 2s));
        auto left = on.engine->flows()->snapshot();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0]->proto, engine::kProtoUdp);
        EXPECT_EQ(left[0]->destination.port, 123);
        EXPECT_TRUE(left[0]->link_id.has_value());
    }
}

TEST(EngineNsInner, DISABLED_StopRestores) {
    const auto before = namespace_state();
    ASSERT_EQ(rp_filter("all"), "1");
    Recording records;
    uint32_t index = 0;
    {
        Running on({}, {parse_ip("8.8.8.8").value(), parse_ip("2606:4700:4700::1111").value()});
        ASSERT_TRUE(on.engine);
        index = ::if_nametoindex("QuillMarrow");
        ASSERT_NE(index, 0u);

        // While on: the adapter with both addresses, the capture routes, the
        // strict filters loosened (the adapter's own included).
        auto addr = sh("ip addr show dev QuillMarrow").out;
        EXPECT_NE(addr.find("inet 10.77.0.1/24"), std::string::npos) << addr;
        EXPECT_NE(addr.find("inet6 fd77:6d70::1/64"), std::string::npos) << addr;
        EXPECT_EQ(capture_routes_via("QuillMarrow"), kCaptureRoutes);
        for (const char* entry : {"all", "default", "eth0", "QuillMarrow"}) EXPECT_EQ(rp_filter(entry), "2") << entry;
        EXPECT_EQ(rp_filter("wlan0"), before.at("rp_filter of wlan0"));
        // Answers to the pinned sockets pass the loosened filter.
        EXPECT_EQ(kUplinkAddresses.count(whoami(sock("203.0.113.10:443"))), 1u);
        EXPECT_EQ(kUplinkAddresses.count(whoami(sock("[2001:db8:f00::10]:443"))), 1u);

        EXPECT_LT(on.stop(), 5s);
    }

    EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u);
    const auto after = namespace_state();
    for (const auto& [what, value] : before) {
        auto it = after.find(what);
        ASSERT_NE(it, after.end()) << what;
        EXPECT_EQ(it->second, value) << what;
    }
    for (const auto& [what, value] : after) EXPECT_TRUE(before.count(what)) << "new after the stop: " << what;
    EXPECT_EQ(records.lines(),
              (std::vector<std::string>{adapter_up(index), "INFO engine started", "INFO engine stopped"}));
}

TEST(EngineNsInner, DISABLED_Leftover) {
    ASSERT_EQ(capture_routes_via("QuillMarrow"), kCaptureRoutes);
    Recording records;
    Running on;
    ASSERT_TRUE(on.engine);
    auto index = ::if_nametoindex("QuillMarrow");
    EXPECT_EQ(records.lines(), (std::vector<std::string>{
                                   "INFO removed stale route 0.0.0.0/1",
                                   "INFO removed stale route 128.0.0.0/1",
                                   "INFO removed stale route ::/1",
                                   "INFO removed stale route 8000::/1",
                                   adapter_up(index),
                                   "INFO engine started",
                                   }));
    // The capture works over the adapter.
    EXPECT_EQ(capture_routes_via("QuillMarrow"), kCaptureRoutes);
    EXPECT_EQ(kUplinkAddresses.count(whoami(sock("203.0.113.10:443"))), 1u);

    on.stop();
    EXPECT_TRUE(capture_routes_via("QuillMarrow").empty());
    EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u) << "nothing of the leftover remains";
}

TEST(EngineNsInner, DISABLED_WithoutRoot) {
    ASSERT_NE(::geteuid(), 0u) << "run through setpriv";
    Recording records;
    {
        Running on({}, {parse_ip("8.8.8.8").value()});
        ASSERT_TRUE(on.engine);
        auto index = ::if_nametoindex("QuillMarrow");
        EXPECT_EQ(records.lines(), (std::vector<std::string>{
                                       "INFO DNS stays with the system resolver: only root may change "
                                       "systemd-resolved's settings",
                                       adapter_up(index),
                                       "INFO engine started",
                                       }));
        EXPECT_EQ(rp_filter("all"), "2");
        // Traffic flows as it does for root: a connection and an echo request.
        EXPECT_EQ(kUplinkAddresses.count(whoami(sock("203.0.113.10:443"))), 1u);
        auto ping = sh("ping -c 1 -W 3 203.0.113.10");
        EXPECT_NE(ping.out.find("1 received"), std::string::npos) << ping.out;
        EXPECT_LT(on.stop(), 5s);
    }
    EXPECT_EQ(last(records.lines()), "INFO engine stopped");
    EXPECT_EQ(rp_filter("all"), "1");
    EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u);
    EXPECT_TRUE(capture_routes_via("QuillMarrow").empty());
}

TEST(EngineNsInner, DISABLED_ReadOnlyRpFilter) {
    ASSERT_EQ(rp_filter("all"), "1");
    ASSERT_NE(::access("/proc/sys/net/ipv4/conf/all/rp_filter", W_OK), 0) << "run with /proc/sys read-only";
    Recording records;
    {
        Running on;
        ASSERT_TRUE(on.engine);
        auto index = ::if_nametoindex("QuillMarrow");
        EXPECT_EQ(records.lines(), (std::vector<std::string>{
                                       adapter_up(index),
                                       "WARN couldn't loosen reverse-path filtering: Read-only file system (os "
                                       "error 30)",
                                       "INFO engine started",
                                       }));
        EXPECT_EQ(capture_routes_via("QuillMarrow"), kCaptureRoutes);
        EXPECT_LT(on.stop(), 5s);
    }
    EXPECT_EQ(last(records.lines()), "INFO engine stopped");
    EXPECT_EQ(rp_filter("all"), "1");
    EXPECT_EQ(::if_nametoindex("QuillMarrow"), 0u);
    EXPECT_TRUE(capture_routes_via("QuillMarrow").empty());
}

}  // namespace

namespace {

TEST(EngineNs, FlowsOfALostLinkAreToldToEnd) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    expect_passed(rig.run_test(rig.client(), "EngineNsInner.DISABLED_LostLink"));
}

TEST(EngineNs, AStackFailureEndsTheEngine) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    expect_passed(rig.run_test(rig.client(), "EngineNsInner.DISABLED_StackFails"));
}

TEST(EngineNs, StopReturnsOnceEveryFlowHasEnded) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    expect_passed(rig.run_test(rig.client(), "EngineNsInner.DISABLED_StopEndsEveryFlow"));
}

// Two thousand flows relaying when the engine stops: once the stop returns,
// no flow is left in the table (the last thing a flow's task does is leave
// it) and no packet engine is left, so the run time can go at once, as it
// does here. A flow task still waiting then would lose its queued abort with
// the run time and leak its flow (the sanitizer build's leak check sees it).
TEST(EngineNsInner, DISABLED_StopEndsEveryFlow) {
    constexpr size_t kTcp = 1800, kUdp = 200;
    // The test's own sockets and the engine's remote ones, in one process.
    qmtest::raise_fd_limit(3 * (kTcp + kUdp) + 1024);
    auto on = std::make_unique<Running>();
    ASSERT_TRUE(on->engine);
    std::vector<UniqueFd> held;
    for (size_t i = 0; i < kTcp; ++i) {
        held.push_back(qmtest::tcp_connect(sock("203.0.113.10:5006")));
        ASSERT_TRUE(held.back()) << "connection " << i << ": " << std::strerror(errno);
    }
    for (size_t i = 0; i < kUdp; ++i) {
        held.push_back(qmtest::udp_connect(sock("203.0.113.10:123")));
        ASSERT_TRUE(held.back() && qmtest::send_all(held.back().get(), "time")) << "datagram flow " << i;
    }
    auto flows = on->engine->flows();
    ASSERT_TRUE(wait_for(
        [&] {
            auto all = flows->snapshot();
            return all.size() == kTcp + kUdp &&
                   std::all_of(all.begin(), all.end(), [](auto& f) { return f->link_id.has_value(); });
        },
        30s))
        << flows->len() << " flows";

    auto took = on->stop();
    const size_t flows_left = flows->len();
    const size_t engines_left = engine::stack_detail::Core::instances();
    on.reset();
    EXPECT_EQ(flows_left, 0u) << "flow tasks still running after the stop returned (it took " << took.count()
                              << " ms)";
    EXPECT_EQ(engines_left, 0u) << "packet engines left after the stop returned";
}

TEST(EngineNsInner, DISABLED_LostLink) {
    Running on;
    ASSERT_TRUE(on.engine);
    Recording records;
    std::vector<UniqueFd> tcp, udp;
    for (int i = 0; i < 6; ++i) {
        tcp.push_back(qmtest::tcp_connect(sock("203.0.113.10:5006")));
        ASSERT_TRUE(tcp.back());
        ASSERT_TRUE(qmtest::send_all(tcp.back().get(), "x"));
        char c = 0;
        ASSERT_EQ(::recv(tcp.back().get(), &c, 1, 0), 1);  // echoed: the flow has its link
    }
    for (int i = 0; i < 4; ++i) {
        udp.push_back(qmtest::udp_connect(sock("203.0.113.10:123")));
        ASSERT_TRUE(qmtest::send_all(udp.back().get(), "time"));
        EXPECT_EQ(qmtest::udp_recv(udp.back().get(), 3000).value_or("<none>"), "time");
    }
    auto flows = on.engine->flows();
    ASSERT_TRUE(wait_for([&] {
        auto all = flows->snapshot();
        return all.size() == 10 && std::all_of(all.begin(), all.end(), [](auto& f) { return f->link_id.has_value(); });
    }, 3s));
    size_t on_eth0 = 0, tcp_on_eth0 = 0;
    for (auto& f : flows->snapshot()) {
        if (f->link_id.get() != "eth0") continue;
        ++on_eth0;
        tcp_on_eth0 += f->proto == engine::kProtoTcp;
    }
    ASSERT_GT(on_eth0, 0u);
    ASSERT_LT(on_eth0, 10u);  // the balancer used both links

    // Two failed checks: eth0 is down.
    auto eth0 = on.links->get("eth0");
    eth0->record_failure();
    eth0->record_failure();
    auto record = "INFO eth0: closed " + std::to_string(on_eth0) + " flows after the network was lost";
    EXPECT_TRUE(wait_for([&] { return !records.lines().empty(); }, 3s));
    EXPECT_EQ(records.lines(), std::vector<std::string>{record});

    // The UDP flows on eth0 are gone; the TCP ones end with a reset toward
    // the application (a cut-short transfer must not look complete); the
    // flows on wlan0 go on.
    EXPECT_TRUE(wait_for([&] { return flows->len() == 10 - on_eth0; }, 5s)) << flows->len();
    size_t reset = 0, open = 0;
    for (auto& fd : tcp) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            ++open;
            continue;
        }
        char c;
        if (::recv(fd.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET) ++reset;
    }
    EXPECT_EQ(reset, tcp_on_eth0);
    EXPECT_EQ(open, tcp.size() - tcp_on_eth0);
    for (auto& f : flows->snapshot()) EXPECT_EQ(f->link_id.get().value_or(""), "wlan0");

    // A link that stays down gives no second record.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(records.lines().size(), 1u);
}

TEST(EngineNsInner, DISABLED_StackFails) {
    Running on;
    ASSERT_TRUE(on.engine);
    Recording records;
    auto fd = qmtest::tcp_connect(sock("203.0.113.10:5006"));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(wait_for([&] { return on.engine->flows()->len() == 1; }, 3s));
    // The adapter disappears under the running stack.
    ASSERT_EQ(sh("ip link del QuillMarrow").status, 0);
    EXPECT_TRUE(wait_for([&] { return on.engine->is_finished(); }, 3s));
    EXPECT_TRUE(wait_for([&] { return on.engine->flows()->len() == 0; }, 3s));  // every flow task cancelled
    auto lines = records.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("ERROR packet stack stopped: ", 0), 0u) << lines.front();
    on.stop();
    EXPECT_EQ(last(records.lines()), "INFO engine stopped");
}

}  // namespace
