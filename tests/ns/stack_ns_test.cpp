// The capture engine end to end: the engine runs in a client namespace with
// two uplinks, applications in that namespace reach test servers in a world
// namespace through the adapter and the user-space stack.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <fstream>
#include <thread>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "rig/rig.hpp"
#include "support/run.hpp"
#include "support/running.hpp"
#include "support/sockets.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using qmtest::Rig;
using qmtest::Running;

const SocketAddr kServer4 = *parse_socket_addr("203.0.113.10:0");
const SocketAddr kServer6 = *parse_socket_addr("[2001:db8:f00::10]:0");

SocketAddr at(SocketAddr a, uint16_t port) {
    a.port = port;
    return a;
}

std::string read_report(const std::string& dir, const std::string& token) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream f(dir + "/" + token);
        std::string s;
        if (f && std::getline(f, s) && !s.empty()) return s;
        std::this_thread::sleep_for(25ms);
    }
    return "<no report>";
}

void run_inner(const std::string& name) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    auto r = rig.run_test(rig.client(), "StackNsInner.DISABLED_" + name, {{"QM_REPORTS", rig.reports_dir()}});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(StackNs, Transfers) { run_inner("Transfers"); }
TEST(StackNs, Endings) { run_inner("Endings"); }
TEST(StackNs, ManyConnections) { run_inner("ManyConnections"); }
TEST(StackNs, Datagrams) { run_inner("Datagrams"); }
TEST(StackNs, Ipv6Off) { run_inner("Ipv6Off"); }
TEST(StackNs, Echo) { run_inner("Echo"); }

TEST(StackNsInner, DISABLED_Transfers) {
    Running on;
    ASSERT_TRUE(on.engine);
    const size_t size = 16 << 20;
    auto expected = qmtest::python_random_bytes(size, 7);
    ASSERT_EQ(expected.size(), size);
    auto expected_sha = qmtest::python_sha256(expected);
    for (auto server : {kServer4, kServer6}) {
        SCOPED_TRACE(to_text(server.ip));
        // Down: 16 MiB from the server, byte for byte.
        auto down = qmtest::tcp_connect(at(server, 5001));
        ASSERT_TRUE(down);
        ASSERT_TRUE(qmtest::send_all(down.get(), std::to_string(size) + " 7\n"));
        auto got = qmtest::recv_all(down.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), size);
        EXPECT_TRUE(*got == expected);

        // Up: 16 MiB to the server, which answers with their hash.
        auto up = qmtest::tcp_connect(at(server, 5002));
        ASSERT_TRUE(up);
        std::thread writer([&] {
            qmtest::send_all(up.get(), expected);
            qmtest::shut_write(up.get());
        });
        auto answer = qmtest::recv_all(up.get());
        writer.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, expected_sha + "\n");
    }
    EXPECT_TRUE(on.settles());
    // Both directions were counted on the links.
    uint64_t rx = 0, tx = 0;
    for (auto& l : on.links->all()) {
        rx += l->rx_bytes;
        tx += l->tx_bytes;
    }
    EXPECT_GE(rx, 2 * size);
    EXPECT_GE(tx, 2 * size);
}

TEST(StackNsInner, DISABLED_Endings) {
    Running on;
    ASSERT_TRUE(on.engine);
    std::string reports = getenv("QM_REPORTS");

    // The remote side closes first: the application reads the end of the
    // stream and can still send; its bytes reach the server.
    {
        auto fd = qmtest::tcp_connect(at(kServer4, 5003));
        ASSERT_TRUE(fd);
        auto got = qmtest::recv_all(fd.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "bye\n");
        std::string payload(300000, 'q');
        ASSERT_TRUE(qmtest::send_all(fd.get(), "after-eof\n" + payload));
        qmtest::shut_write(fd.get());
        EXPECT_EQ(read_report(reports, "after-eof"), "300000 " + qmtest::python_sha256(payload));
    }
    // The application closes its sending side first: the server sees the end
    // of the stream and the flow ends.
    {
        auto fd = qmtest::tcp_connect(at(kServer6, 5004));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(qmtest::send_all(fd.get(), "app-half-close\n"));
        qmtest::shut_write(fd.get());
        EXPECT_EQ(read_report(reports, "app-half-close"), "eof");
        auto rest = qmtest::recv_all(fd.get(), 5000);
        EXPECT_TRUE(rest.has_value());
    }
    // The application resets: the server sees a reset.
    {
        auto fd = qmtest::tcp_connect(at(kServer4, 5004));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(qmtest::send_all(fd.get(), "app-reset\n"));
        std::this_thread::sleep_for(200ms);
        qmtest::reset_close(std::move(fd));
        EXPECT_EQ(read_report(reports, "app-reset"), "reset");
    }
    // The server resets: the application sees a reset, not a clean end.
    {
        auto fd = qmtest::tcp_connect(at(kServer4, 5005));
        ASSERT_TRUE(fd);
        int err = 0;
        auto got = qmtest::recv_all(fd.get(), 5000, &err);
        EXPECT_FALSE(got.has_value());
        EXPECT_EQ(err, ECONNRESET);
    }
    // Nobody listens on the port: the connection ends for the application.
    {
        auto fd = qmtest::tcp_connect(at(kServer4, 1));
        ASSERT_TRUE(fd);  // the stack accepts first
        int err = 0;
        auto got = qmtest::recv_all(fd.get(), 10000, &err);
        EXPECT_TRUE(got ? got->empty() : err == ECONNRESET) << err;
    }
    EXPECT_TRUE(on.settles());
}

// Keeps the engine running for QM_SERVE_SECONDS (for trying things by hand).
TEST(StackNsInner, DISABLED_Serve) {
    Running on;
    ASSERT_TRUE(on.engine);
    std::this_thread::sleep_for(std::chrono::seconds(atoi(getenv("QM_SERVE_SECONDS") ? getenv("QM_SERVE_SECONDS") : "30")));
}

TEST(StackNsInner, DISABLED_ManyConnections) {
    Running on;
    ASSERT_TRUE(on.engine);
    qmtest::raise_fd_limit(65536);
    const int n = 5000;
    std::vector<UniqueFd> conns;
    conns.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto fd = qmtest::tcp_connect(at(i % 2 ? kServer6 : kServer4, 5006));
        ASSERT_TRUE(fd) << "connection " << i;
        conns.push_back(std::move(fd));
    }
    for (int i = 0; i < n; ++i) ASSERT_TRUE(qmtest::send_all(conns[i].get(), "x")) << i;
    for (int i = 0; i < n; ++i) {
        char c = 0;
        ASSERT_EQ(::recv(conns[i].get(), &c, 1, 0), 1) << i;
        ASSERT_EQ(c, 'x');
    }
    EXPECT_EQ(on.engine->flows()->len(), static_cast<size_t>(n));
    size_t open = 0;
    for (auto& l : on.links->all()) open += l->open_flows[0];
    EXPECT_EQ(open, static_cast<size_t>(n));
    conns.clear();
    EXPECT_TRUE(on.settles(20s));
}

TEST(StackNsInner, DISABLED_Datagrams) {
    Running on;
    ASSERT_TRUE(on.engine);
    // One query: the flow ends right after its answer.
    {
        auto fd = qmtest::udp_connect(at(kServer4, 53));
        ASSERT_TRUE(qmtest::send_all(fd.get(), "query-1"));
        EXPECT_EQ(qmtest::udp_recv(fd.get(), 3000).value_or("<none>"), "query-1");
        EXPECT_TRUE(on.settles(2s));
    }
    // Two queries before any answer: the flow ends after the second answer.
    {
        auto fd = qmtest::udp_connect(at(kServer6, 53));
        ASSERT_TRUE(qmtest::send_all(fd.get(), "slow-1"));
        std::this_thread::sleep_for(50ms);  // one flow, two queries outstanding
        ASSERT_TRUE(qmtest::send_all(fd.get(), "slower-2"));
        EXPECT_EQ(qmtest::udp_recv(fd.get(), 3000).value_or("<none>"), "slow-1");
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(on.engine->flows()->len(), 1u);
        EXPECT_EQ(qmtest::udp_recv(fd.get(), 3000).value_or("<none>"), "slower-2");
        EXPECT_TRUE(on.settles(2s));
    }
    // Not DNS: the flow stays after its answer.
    {
        auto fd = qmtest::udp_connect(at(kServer4, 123));
        ASSERT_TRUE(qmtest::send_all(fd.get(), "time"));
        EXPECT_EQ(qmtest::udp_recv(fd.get(), 3000).value_or("<none>"), "time");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(on.engine->flows()->len(), 1u);
    }
}

}  // namespace

namespace {

TEST(StackNsInner, DISABLED_Ipv6Off) {
    net::Policy policy;
    policy.ipv6_off = true;
    Running on(policy);
    ASSERT_TRUE(on.engine);
    // The attempt is answered with a reset at once (the kernel takes a reset
    // only when it acknowledges the attempt's sequence number exactly).
    auto t0 = std::chrono::steady_clock::now();
    int err = 0;
    auto fd = qmtest::tcp_connect(at(kServer6, 443), 3000, &err);
    EXPECT_FALSE(fd);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // A datagram disappears.
    auto u = qmtest::udp_connect(at(kServer6, 53));
    ASSERT_TRUE(qmtest::send_all(u.get(), "query"));
    EXPECT_FALSE(qmtest::udp_recv(u.get(), 500));
    EXPECT_EQ(on.engine->flows()->len(), 0u);
    // IPv4 is untouched.
    auto v4 = qmtest::tcp_connect(at(kServer4, 443));
    ASSERT_TRUE(v4);
    EXPECT_EQ(qmtest::recv_line(v4.get()).value_or("<none>").substr(0, 8), "192.168.");
}

TEST(StackNsInner, DISABLED_Echo) {
    Running on;
    ASSERT_TRUE(on.engine);
    // ping checks that the reply carries its own identifier and sequence number.
    auto r = qmtest::sh("ping -c 2 -i 0.3 -W 3 203.0.113.10");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2 received"), std::string::npos) << r.out;
    // ICMPv6 is not answered.
    auto r6 = qmtest::sh("ping -6 -c 1 -W 1 2001:db8:f00::10");
    EXPECT_NE(r6.status, 0) << r6.out;
    EXPECT_EQ(on.engine->flows()->len(), 0u);  // echo requests are not flows
}

}  // namespace
