// The capture engine end to end: the engine runs in a client namespace with
// two uplinks, applications in that namespace reach test servers in a world
// namespace through the adapter and the user-space stack.
#include <gtest/gtest.h>
#include <poll.h>

#include <asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "engine/stack/core.hpp"
#include "ns/thrown.hpp"
#include "rig/rig.hpp"
#include "support/run.hpp"
#include "support/running.hpp"
#include "support/sockets.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using qmtest::Rig;
using qmtest::Running;

using qmtest::at;
using qmtest::kServer4;
using qmtest::kServer6;

std::string read_report(const std::string& dir, const std::string& token) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream f(dir + "/" + token);
        std::string s;
        if (f && std::getline(f, s) && !s.empty()) return s;
        std::this_thread::sleep_for(25ms);
    }
    return "<no report>";
}

void run_inner(const std::string& name, std::map<std::string, std::string> env = {}) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    env["QM_REPORTS"] = rig.reports_dir();
    auto r = rig.run_test(rig.client(), "StackNsInner.DISABLED_" + name, env);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(StackNs, Transfers) { run_inner("Transfers"); }
TEST(StackNs, Endings) { run_inner("Endings"); }
TEST(StackNs, ManyConnections) { run_inner("ManyConnections"); }
TEST(StackNs, Datagrams) { run_inner("Datagrams"); }
TEST(StackNs, Ipv6Off) { run_inner("Ipv6Off"); }
TEST(StackNs, Echo) { run_inner("Echo"); }
TEST(StackNs, PausedReader) { run_inner("PausedReader"); }
TEST(StackNs, SynBurst) { run_inner("SynBurst"); }
TEST(StackNs, DatagramSizes) { run_inner("DatagramSizes"); }
TEST(StackNs, LinkLocalIsNotRelayed) { run_inner("LinkLocalIsNotRelayed"); }
TEST(StackNs, StopsFreeEverything) { run_inner("StopsFreeEverything"); }
// One worker, so that every upload goes through the same thread.
TEST(StackNs, UploadsAtOnce) { run_inner("UploadsAtOnce", {{"QM_WORKERS", "1"}}); }
TEST(StackNs, ConnectionsThrowNothing) { run_inner("ConnectionsThrowNothing"); }
TEST(StackNs, HalfClosedUploadsArriveWhole) { run_inner("HalfClosedUploadsArriveWhole"); }
TEST(StackNs, ServerResetsDuringUploadsReachTheApplication) {
    run_inner("ServerResetsDuringUploadsReachTheApplication");
}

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

// Uploads running at once on one worker thread, in writes of many sizes:
// each reaches its server whole and in order.
TEST(StackNsInner, DISABLED_UploadsAtOnce) {
    Running on;
    ASSERT_TRUE(on.engine);
    const int n = 12;
    const size_t size = 1 << 20;
    std::vector<std::string> payloads, expected;
    for (int i = 0; i < n; ++i) {
        payloads.push_back(qmtest::python_random_bytes(size, 100 + i));
        ASSERT_EQ(payloads.back().size(), size);
        expected.push_back(qmtest::python_sha256(payloads.back()) + "\n");
    }
    std::vector<std::string> answers(n);
    std::vector<std::thread> uploads;
    for (int i = 0; i < n; ++i) {
        uploads.emplace_back([&, i] {
            auto fd = qmtest::tcp_connect(at(i % 2 ? kServer6 : kServer4, 5002));
            if (!fd) return;
            const std::string& data = payloads[i];
            size_t step = 700 + 1300 * static_cast<size_t>(i);
            for (size_t off = 0; off < data.size(); off += step) {
                if (!qmtest::send_all(fd.get(), data.data() + off, std::min(step, data.size() - off))) return;
            }
            qmtest::shut_write(fd.get());
            answers[i] = qmtest::recv_all(fd.get()).value_or("<failed>");
        });
    }
    for (auto& t : uploads) t.join();
    for (int i = 0; i < n; ++i) EXPECT_EQ(answers[i], expected[i]) << "upload " << i;
    EXPECT_TRUE(on.settles());
}

// The everyday lives of a connection, from its start in the stack to its
// end, throw no exception anywhere in the program: a connection that ends
// cleanly both ways, one the application resets, one to a port whose first
// bytes are read for the site name, over IPv4 and IPv6.
TEST(StackNsInner, DISABLED_ConnectionsThrowNothing) {
    Running on;
    ASSERT_TRUE(on.engine);
    auto echo_once = [](const SocketAddr& server, bool reset) {
        auto fd = qmtest::tcp_connect(at(server, 5006));
        if (!fd || !qmtest::send_all(fd.get(), "ping\n")) return false;
        bool ok = qmtest::recv_line(fd.get()).value_or("") == "ping";
        if (reset) {
            qmtest::reset_close(std::move(fd));
        } else {
            qmtest::shut_write(fd.get());
            ok = ok && qmtest::recv_all(fd.get()).has_value();
        }
        return ok;
    };
    auto web_once = [](const SocketAddr& server) {
        auto fd = qmtest::tcp_connect(at(server, 8080));
        if (!fd || !qmtest::send_all(fd.get(), "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n")) return false;
        auto answer = qmtest::recv_all(fd.get());
        return answer && answer->rfind("HTTP/1.", 0) == 0;
    };
    ASSERT_TRUE(echo_once(kServer4, false));  // the first connection makes what the rest reuse
    ASSERT_TRUE(on.settles());
    const auto before = qmtest::exceptions_thrown();
    try {
        throw std::runtime_error("counted");
    } catch (const std::exception&) {
    }
    ASSERT_EQ(qmtest::exceptions_thrown(), before + 1) << "throws are not counted";
    for (int i = 0; i < 10; ++i) {
        for (auto server : {kServer4, kServer6}) {
            EXPECT_TRUE(echo_once(server, false));
            EXPECT_TRUE(echo_once(server, true));
            EXPECT_TRUE(web_once(server));
        }
    }
    EXPECT_TRUE(on.settles());
    EXPECT_EQ(qmtest::exceptions_thrown() - before, 1u);
}

// Runs job(i) for i below n on `threads` threads at once; a job not begun by
// the deadline is left out (its slot keeps what it was).
void run_spread(int n, int threads, std::chrono::seconds limit, const std::function<void(int)>& job) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = t; i < n && std::chrono::steady_clock::now() < deadline; i += threads) job(i);
        });
    }
    for (auto& th : pool) th.join();
}

// Uploads that the application half-closes while the server, which shut its
// own side at once, still reads: the stack's connection then closes in order
// (both ends' closes acknowledged) while bytes of the application still wait
// to go upstream. Each upload arrives whole and ends with the end of stream,
// never with a reset.
TEST(StackNsInner, DISABLED_HalfClosedUploadsArriveWhole) {
    Running on;
    ASSERT_TRUE(on.engine);
    const std::string reports = getenv("QM_REPORTS");
    const int n = 300;
    const std::string payload = qmtest::python_random_bytes(300000, 11);
    ASSERT_EQ(payload.size(), 300000u);
    const std::string whole = "300000 " + qmtest::python_sha256(payload);
    std::vector<std::string> outcome(n, "<not run>");
    run_spread(n, 20, 60s, [&](int i) {
        const std::string token = "upload-" + std::to_string(i);
        auto fd = qmtest::tcp_connect(at(i % 2 ? kServer6 : kServer4, 5003));
        if (!fd) {
            outcome[i] = "<no connection>";
            return;
        }
        if (!qmtest::send_all(fd.get(), token + "\n" + payload)) {
            outcome[i] = "<send failed>";
            return;
        }
        qmtest::shut_write(fd.get());
        int err = 0;
        auto answer = qmtest::recv_all(fd.get(), 10000, &err);
        if (answer != "bye\n") {
            outcome[i] = "<answer " + (answer ? *answer : "failed: " + std::string(strerror(err))) + ">";
            return;
        }
        outcome[i] = read_report(reports, token);
    });
    std::map<std::string, int> seen;
    for (const auto& o : outcome) ++seen[o == whole ? "whole" : o];
    EXPECT_EQ(seen["whole"], n) << ::testing::PrintToString(seen);
    EXPECT_TRUE(on.settles());
}

// Servers that reset a connection while the application is still sending:
// the send toward the server may meet the reset first, and the read of the
// other direction then finds only the end of the stream. Every one of them
// reaches the application as a reset, never as a clean end.
TEST(StackNsInner, DISABLED_ServerResetsDuringUploadsReachTheApplication) {
    Running on;
    ASSERT_TRUE(on.engine);
    const int n = 300;
    std::vector<std::string> outcome(n, "<not run>");
    run_spread(n, 20, 60s, [&](int i) {
        auto fd = qmtest::tcp_connect(at(i % 2 ? kServer6 : kServer4, 5008));
        if (!fd) {
            outcome[i] = "<no connection>";
            return;
        }
        static const std::string block(1 << 16, 'u');
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd.get(), POLLIN | POLLOUT, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                outcome[i] = "<still open>";
                return;
            }
            // The read first: an end of the stream that came before the
            // reset is what the application would take for a complete one.
            if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
                char c;
                ssize_t got = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
                if (got == 0) {
                    outcome[i] = "clean end";
                    return;
                }
                if (got < 0 && errno != EAGAIN) {
                    outcome[i] = strerror(errno);
                    return;
                }
                if (got > 0) {
                    outcome[i] = "<bytes>";
                    return;
                }
            }
            if (p.revents & POLLOUT) {
                if (::send(fd.get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                    outcome[i] = strerror(errno);
                    return;
                }
            }
        }
    });
    std::map<std::string, int> seen;
    for (const auto& o : outcome) ++seen[o];
    EXPECT_EQ(seen[strerror(ECONNRESET)], n) << ::testing::PrintToString(seen);
    EXPECT_TRUE(on.settles());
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

namespace {

std::string rig_script(const char* name) { return (std::filesystem::path(QM_SOURCE_DIR) / "tests/rig" / name).string(); }

// A server writes byte by byte while the application, with a small receive
// buffer, reads nothing for a while: the stack gathers the bytes into
// segments of hundreds of buffer pieces, and every byte must still arrive.
TEST(StackNsInner, DISABLED_PausedReader) {
    Running on;
    ASSERT_TRUE(on.engine);
    const size_t count = 8000;
    std::string expected(count, '\0');
    for (size_t i = 0; i < count; ++i) expected[i] = static_cast<char>(i % 251);
    auto read_paused = [&](SocketAddr server) -> std::string {
        auto fd = qmtest::tcp_connect(at(server, 5007), 5000, nullptr, 4096);
        if (!fd || !qmtest::send_all(fd.get(), std::to_string(count) + " 0.5\n")) return "<no connection>";
        // Unmended, the paused reader received about 5,900 bytes and then
        // nothing once it paused for 8 s or more.
        std::this_thread::sleep_for(9s);
        return qmtest::recv_all(fd.get(), 15000).value_or("<failed>");
    };
    auto v6 = std::async(std::launch::async, read_paused, kServer6);
    auto got4 = read_paused(kServer4);
    auto got6 = v6.get();
    EXPECT_EQ(got4.size(), count);
    EXPECT_TRUE(got4 == expected);
    EXPECT_EQ(got6.size(), count);
    EXPECT_TRUE(got6 == expected);
}

// A burst of attempts that never complete (spoofed sources, 10,000 a
// second) leaves established flows and new connections working: every new
// connection during the burst completes at its first attempt.
TEST(StackNsInner, DISABLED_SynBurst) {
    Running on;
    ASSERT_TRUE(on.engine);
    auto before = qmtest::tcp_connect(at(kServer4, 5006));
    ASSERT_TRUE(before);
    auto flood = std::async(std::launch::async, [] {
        return qmtest::sh("python3 " + rig_script("syn_flood.py") + " 203.0.113.10 443 8 10000");
    });
    auto echo = [](int fd, const std::string& text) {
        if (!qmtest::send_all(fd, text)) return std::string("<send failed>");
        std::string got(text.size(), '\0');
        size_t n = 0;
        while (n < got.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            ssize_t r = ::recv(fd, got.data() + n, got.size() - n, 0);
            if (r <= 0) break;
            n += static_cast<size_t>(r);
        }
        return got.substr(0, n);
    };
    // Unbounded, the attempts pile up and new connections wait for seconds
    // after the first two or three.
    for (int second = 1; second <= 6; ++second) {
        std::this_thread::sleep_for(1s);
        auto server = second % 2 ? kServer4 : kServer6;
        SCOPED_TRACE(std::to_string(second) + " s into the burst, " + to_text(server.ip));
        auto during = qmtest::tcp_connect(at(server, 5006), 900);
        ASSERT_TRUE(during);
        EXPECT_EQ(echo(during.get(), "during"), "during");
    }
    EXPECT_EQ(echo(before.get(), "before"), "before");
    auto r = flood.get();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_GT(std::atoi(r.out.c_str()), 40000) << r.out;
}

// Datagrams of every size reach the server whole and come back whole: the
// application's large ones reach the adapter in fragments, the answers are
// fragmented to its MTU; empty ones are datagrams too.
TEST(StackNsInner, DISABLED_DatagramSizes) {
    Running on;
    ASSERT_TRUE(on.engine);
    struct Case {
        SocketAddr server;
        size_t size;
    } cases[] = {
        {kServer4, 0},    {kServer4, 1},    {kServer4, 1472}, {kServer4, 1473},  {kServer4, 4000},
        {kServer4, 65507}, {kServer6, 0},   {kServer6, 1453}, {kServer6, 4000},  {kServer6, 65527},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_text(c.server.ip) + " " + std::to_string(c.size));
        std::string datagram(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) datagram[i] = static_cast<char>('a' + i % 26);
        auto fd = qmtest::udp_connect(at(c.server, 123));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::send(fd.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(c.size));
        auto got = qmtest::udp_recv(fd.get(), 3000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), c.size);
        EXPECT_TRUE(*got == datagram);
        // The flow goes on: the next datagram comes back on it.
        ASSERT_TRUE(qmtest::send_all(fd.get(), "next"));
        EXPECT_EQ(qmtest::udp_recv(fd.get(), 3000).value_or("<none>"), "next");
    }
}

// Multicast and broadcast from applications (mDNS, service discovery) enter
// the adapter but are not relayed: no flow, nothing sent on a link.
TEST(StackNsInner, DISABLED_LinkLocalIsNotRelayed) {
    Running on;
    ASSERT_TRUE(on.engine);
    auto device_tx = [] {
        std::ifstream f("/sys/class/net/QuillMarrow/statistics/tx_packets");
        uint64_t n = 0;
        f >> n;
        return n;
    };
    auto link_tx = [&] {
        uint64_t n = 0;
        for (auto& l : on.links->all()) n += l->tx_bytes;
        return n;
    };
    const uint64_t device_before = device_tx(), links_before = link_tx();
    auto r = qmtest::sh("python3 -c 'import socket\n"
                        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                        "s.sendto(b\"query\", (\"224.0.0.251\", 5353))\n"
                        "s.sendto(b\"search\", (\"239.255.255.250\", 1900))\n'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(qmtest::wait_for([&] { return device_tx() >= device_before + 2; }, 2000ms)) << "the datagrams never reached the adapter";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(on.engine->flows()->len(), 0u);
    EXPECT_EQ(link_tx(), links_before);
}

// Stopping with flows of both kinds open, several times over, leaves no
// stack behind (a sanitizer build's leak check sees the rest).
TEST(StackNsInner, DISABLED_StopsFreeEverything) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Running on;
        ASSERT_TRUE(on.engine);
        auto tcp = qmtest::tcp_connect(at(kServer4, 5006));
        ASSERT_TRUE(tcp);
        auto udp = qmtest::udp_connect(at(kServer4, 123));
        ASSERT_TRUE(qmtest::send_all(udp.get(), "time"));
        EXPECT_EQ(qmtest::udp_recv(udp.get(), 3000).value_or("<none>"), "time");
        ASSERT_TRUE(qmtest::wait_for([&] { return on.engine->flows()->len() == 2; }, 3000ms));
        on.stop();
        EXPECT_TRUE(qmtest::wait_for([] { return engine::stack_detail::Core::instances() == 0; }, 3000ms))
            << engine::stack_detail::Core::instances();
    }
}

}  // namespace
