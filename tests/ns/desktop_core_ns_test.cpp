// The desktop's application core with the real engine, in a client namespace
// with two uplinks: an application with a known name keeps a TCP connection
// and a UDP exchange going through the adapter, and the connections list
// names it, its site, its destination and its link, with rates; turning its
// link off ends its flows; a reordered DNS list restarts the engine while
// the IPv6 switch alone does not. The shell is a recording stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/connections.hpp"
#include "app/state.hpp"
#include "app/ticker.hpp"
#include "app/tray_state.hpp"
#include "common/json.hpp"
#include "rig/rig.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/recording_handle.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using namespace std::chrono_literals;
using qmtest::Rig;
using status::Connection;

constexpr const char* kAppName = "qm-known-app";

// The application: renames itself, opens an echoing HTTP exchange (its
// request names the site) and a UDP exchange with the test servers, and
// keeps both busy until its standard input ends or 60 s have passed. A
// connection that is ended under it only stops its own half of the work.
constexpr const char* kApp = R"PY(
import os, select, socket, sys, time
with open('/proc/self/comm', 'w') as f:
    f.write('qm-known-app')
tcp = socket.create_connection(('203.0.113.10', 8080), timeout=10)
tcp.sendall(b'GET /echo HTTP/1.1\r\nHost: app.example.com\r\n\r\n')
head = b''
while b'\r\n\r\n' not in head:
    more = tcp.recv(4096)
    if not more:
        sys.exit(1)
    head += more
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.connect(('203.0.113.10', 123))
udp.settimeout(0.2)
end = time.time() + 60
while time.time() < end:
    if select.select([0], [], [], 0.05)[0] and not os.read(0, 1):
        break
    if tcp:
        try:
            tcp.sendall(b'x' * 2000)
            tcp.recv(65536)
        except OSError:
            tcp = None
    try:
        udp.send(b'time-query')
        udp.recv(100)
    except OSError:
        pass
)PY";

void expect_passed(const qmtest::Cmd& r) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST(DesktopCoreNs, ConnectionsLinksAndOptionsWithTheEngineOn) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    expect_passed(rig.run_test(rig.client(), "DesktopCoreNsInner.DISABLED_ConnectionsLinksAndOptions"));
    // Two engine starts, each giving the adapter the DNS list of its time:
    // the user's turn-on and the restart for the reordered list.
    EXPECT_EQ(rig.resolvectl_calls(),
              "dns QuillMarrow 8.8.8.8 1.1.1.1\ndomain QuillMarrow ~.\n"
              "dns QuillMarrow 1.1.1.1 8.8.8.8\ndomain QuillMarrow ~.\n");
}

// ---------------------------------------------------------------------------
// Inner test: runs inside the client namespace.

// The application's two flows in a listing.
struct AppFlows {
    std::optional<Connection> tcp, udp;
};

AppFlows find_app_flows(const std::vector<Connection>& list) {
    AppFlows found;
    for (const auto& c : list) {
        if (c.destination == "203.0.113.10:8080") found.tcp = c;
        if (c.destination == "203.0.113.10:123") found.udp = c;
    }
    return found;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The application process, ended (its input closed) when the value goes.
struct App {
    qmtest::TempDir dir;
    FILE* stdin_pipe = nullptr;
    App() {
        auto script = dir.write("app.py", kApp);
        stdin_pipe = ::popen(("exec python3 " + script.string()).c_str(), "w");
    }
    ~App() {
        if (stdin_pipe) ::pclose(stdin_pipe);
    }
};

TEST(DesktopCoreNsInner, DISABLED_ConnectionsLinksAndOptions) {
    rt::Runtime rt(4);
    qmtest::TempDir dir;
    // A stored label for eth0; wlan0 keeps its interface's name.
    auto settings = Settings::defaults();
    settings.links["eth0"] = LinkPrefs{true, 5, "Office cable"};
    settings.save(dir / "settings.json");

    auto handle = std::make_shared<qmtest::RecordingHandle>(rt);
    auto state = std::make_shared<AppState>(rt.executor(), dir.path(), false);
    handle->manage(state);
    handle->manage(std::make_shared<TrayState>());
    auto ticker = rt::spawn(rt.executor(), ticker::run(handle));

    EXPECT_TRUE(commands::list_connections(*state).empty()) << "off: nothing to list";
    auto on = qmtest::run(rt, commands::set_enabled(handle, true));
    ASSERT_TRUE(on.ok()) << on.error().text;
    ASSERT_TRUE(on->on);

    {
        App app;
        ASSERT_TRUE(app.stdin_pipe);

        // Both flows show with the application's name once its sockets exist.
        AppFlows flows;
        bool listed = eventually(
            [&] {
                flows = find_app_flows(commands::list_connections(*state));
                return flows.tcp && flows.udp && flows.tcp->app && flows.udp->app && flows.tcp->link_id;
            },
            10s);
        ASSERT_TRUE(listed) << "the application's flows did not show";

        // Two listings half a second apart: the second has rates.
        commands::list_connections(*state);
        std::this_thread::sleep_for(500ms);
        flows = find_app_flows(commands::list_connections(*state));
        ASSERT_TRUE(flows.tcp && flows.udp);
        const auto& tcp = *flows.tcp;
        const auto& udp = *flows.udp;

        EXPECT_EQ(tcp.proto, "tcp");
        EXPECT_EQ(tcp.app, kAppName);
        EXPECT_EQ(tcp.host, "app.example.com");
        ASSERT_TRUE(tcp.link_id == "eth0" || tcp.link_id == "wlan0") << tcp.link_id.value_or("<none>");
        auto wlan0_name = state->links()->get("wlan0")->info().name;
        EXPECT_EQ(tcp.link_name, tcp.link_id == "eth0" ? "Office cable" : wlan0_name);
        EXPECT_GT(tcp.rx_rate, 0u);
        EXPECT_GT(tcp.tx_rate, 0u);
        EXPECT_GT(tcp.rx, 0u);

        EXPECT_EQ(udp.proto, "udp");
        EXPECT_EQ(udp.app, kAppName);
        EXPECT_EQ(udp.host, std::nullopt);
        ASSERT_TRUE(udp.link_id == "eth0" || udp.link_id == "wlan0");
        EXPECT_EQ(udp.link_name, udp.link_id == "eth0" ? "Office cable" : wlan0_name);
        EXPECT_GT(udp.rx_rate, 0u);
        EXPECT_GT(udp.tx_rate, 0u);

        // Turning the TCP flow's link off ends that link's flows; the reply
        // still counts them.
        const std::string link = *tcp.link_id;
        const bool udp_same_link = udp.link_id == link;
        auto off = commands::set_link_enabled(*handle, link, false);
        ASSERT_TRUE(off.ok()) << off.error().text;
        EXPECT_GE(off->connections, udp_same_link ? 2u : 1u);
        for (const auto& row : off->links) {
            if (row.id == link) {
                EXPECT_GE(row.connections, udp_same_link ? 2u : 1u) << "the row still counts its flows";
                EXPECT_FALSE(row.enabled);
            }
        }
        bool ended = eventually(
            [&] {
                auto now = find_app_flows(commands::list_connections(*state));
                bool tcp_gone = !now.tcp || now.tcp->id != tcp.id;
                bool udp_gone = !now.udp || now.udp->id != udp.id;
                return tcp_gone && (!udp_same_link || udp_gone);
            },
            5s);
        EXPECT_TRUE(ended) << "the flows of " << link << " did not end";
        if (!udp_same_link) {
            auto now = find_app_flows(commands::list_connections(*state));
            ASSERT_TRUE(now.udp);
            EXPECT_EQ(now.udp->id, udp.id) << "the other link's flow goes on";
        }
        ASSERT_TRUE(commands::set_link_enabled(*handle, link, true).ok());
    }

    // The IPv6 switch alone changes the policy; the engine goes on.
    auto table = state->flows();
    auto ipv6 = qmtest::run(rt, commands::set_option(handle, commands::OptionChange{.capture_ipv6 = false}));
    ASSERT_TRUE(ipv6.ok()) << ipv6.error().text;
    EXPECT_FALSE(ipv6->ipv6);
    EXPECT_TRUE(ipv6->on);
    EXPECT_EQ(state->flows(), table) << "no restart";

    // The same servers in another order need a new engine.
    auto reordered = qmtest::run(
        rt, commands::set_option(handle, commands::OptionChange{.dns = std::vector<std::string>{"1.1.1.1", "8.8.8.8"}}));
    ASSERT_TRUE(reordered.ok()) << reordered.error().text;
    EXPECT_TRUE(reordered->on);
    EXPECT_TRUE(state->is_on());
    EXPECT_NE(state->flows(), table) << "the engine was restarted";
    EXPECT_TRUE(Settings::load(dir / "settings.json").on);

    // The ticker published the live state all along.
    auto events = handle->status_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Json::parse(events.back())["on"], true);
    EXPECT_FALSE(handle->texts("icon main on").empty());

    ticker.abort();
    qmtest::run(rt, ticker.join());
    auto off = qmtest::run(rt, commands::set_enabled(handle, false));
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(off->on);
    EXPECT_TRUE(commands::list_connections(*state).empty());
}

}  // namespace
