// Applications that load the user-space stack on purpose or by accident: a
// connect scan over every port, and connections picked so that a fixed hash
// of the stack's connection table would file them all in one bucket. Each
// leaves the engine as it was, for itself and for everyone else's flows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rig/rig.hpp"
#include "support/colliding_tuples.hpp"
#include "support/running.hpp"
#include "support/sockets.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using qmtest::Rig;
using qmtest::Running;

using qmtest::at;
using qmtest::kServer4;

// Runs StackLoadNsInner.DISABLED_<name> in the client namespace, once the
// world namespace has the test servers and whatever `prepare` adds there.
void run_inner(const std::string& name, const std::vector<std::string>& prepare = {}) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    for (const auto& command : prepare) rig.must(rig.world(), command);
    auto r = rig.run_test(rig.client(), "StackLoadNsInner.DISABLED_" + name);
    EXPECT_EQ(r.status, 0) << r.out;
}

// The resident memory of this process, in KiB.
long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// A connect scan from a process of its own: every port in [first, last] of
// the address, `passes` times over, a few hundred attempts at a time, each
// closed with a reset once connected. Prints how many connected.
std::string scan(const std::string& address, int first, int last, int passes = 1) {
    std::string script = "import selectors, socket, struct\n"
                         "sel = selectors.DefaultSelector()\n"
                         "first, last, passes = " + std::to_string(first) + ", " + std::to_string(last) + ", " +
                         std::to_string(passes) + "\n"
                         "n, busy, ok = 0, 0, 0\n"
                         "total = (last - first + 1) * passes\n"
                         "while n < total or busy:\n"
                         "    while busy < 256 and n < total:\n"
                         "        port = first + n % (last - first + 1)\n"
                         "        s = socket.socket()\n"
                         "        s.setblocking(False)\n"
                         "        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                         "        s.connect_ex(('" + address + "', port))\n"
                         "        sel.register(s, selectors.EVENT_WRITE)\n"
                         "        n, busy = n + 1, busy + 1\n"
                         "    ready = sel.select(timeout=10)\n"
                         "    if not ready: break\n"
                         "    for key, _ in ready:\n"
                         "        s = key.fileobj\n"
                         "        ok += s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0\n"
                         "        sel.unregister(s)\n"
                         "        s.close()\n"
                         "        busy -= 1\n"
                         "print(ok)\n";
    return qmtest::sh("timeout 150 python3 -c \"" + script + "\"").out;
}

// Connections per second of qm_conn_rate against the world's rate server.
long connection_rate(int seconds) {
    auto r = qmtest::sh(std::string("timeout 60 ") + QM_CONN_RATE + " run 203.0.113.10 5300 " + std::to_string(seconds) +
                        " 32");
    return std::atol(r.out.c_str());
}

// The best of a few short runs: the machine's other work only ever lowers a
// run's rate, so the best says what the engine has to offer.
long best_connection_rate() {
    long best = 0;
    for (int run = 0; run < 3; ++run) best = std::max(best, connection_rate(2));
    return best;
}

// The processor time of this process (all its threads: the packet task and
// the workers), in microseconds.
double process_time_us() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return us(use.ru_utime) + us(use.ru_stime);
}

// Packets the adapter has handed to the stack.
double adapter_packets() {
    std::ifstream f("/sys/class/net/QuillMarrow/statistics/tx_packets");
    double n = 0;
    f >> n;
    return n;
}

// What the engine spends on each packet of the load, in processor time over
// a few seconds. Unlike a rate, a busy machine does not change it: it counts
// only the time the engine's threads ran.
double cost_per_packet_us() {
    const double time0 = process_time_us(), packets0 = adapter_packets();
    std::this_thread::sleep_for(4s);
    const double packets = adapter_packets() - packets0;
    return packets > 0 ? (process_time_us() - time0) / packets : 0;
}

}  // namespace

// A scan of every port makes a listener in the stack for each; once the
// ports have stayed quiet for a while the listeners go, and with them the
// memory the scan took. A later attempt on a scanned port still connects.
TEST(StackLoadNs, APortScanGivesItsMemoryBack) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory resident on purpose";
#endif
    run_inner("APortScanGivesItsMemoryBack");
}

TEST(StackLoadNsInner, DISABLED_APortScanGivesItsMemoryBack) {
    Running on;
    ASSERT_TRUE(on.engine);
    qmtest::raise_fd_limit(65536);
    // The links' bookkeeping of every second, as the program's ticker runs
    // it: it lets go of the meters of flows that have ended.
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            on.links->tick(std::chrono::steady_clock::now());
            std::this_thread::sleep_for(1s);
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done = true;
            thread.join();
        }
    } join{done, ticker};
    // What the engine needs once it has been used (its threads' memory
    // arenas made): a scan of some ports, whose listeners have gone since,
    // and the allocator's caches handed back, so that the mark holds only
    // what is in use.
    EXPECT_GE(std::atol(scan("203.0.113.10", 40001, 48000).c_str()), 7900);
    ASSERT_TRUE(on.settles(20s));
    std::this_thread::sleep_for(12s);
    ::malloc_trim(0);
    const long before = rss_kib();
    ASSERT_GT(before, 0);

    // Twice over: each attempt goes to one of the stack's engines (by its
    // addresses and ports), and each engine has listeners of its own.
    auto scanned = scan("203.0.113.10", 1, 65534, 2);
    EXPECT_GE(std::atol(scanned.c_str()), 120000) << scanned;
    ASSERT_TRUE(on.settles(30s));
    const long peak = rss_kib();

    // Unmended, the listeners stayed, with the memory around them, until the
    // engine stopped; mended, all but a few hundred KiB go back.
    const long allowed = before + 10 * 1024;
    bool back = qmtest::wait_for([&] { return rss_kib() <= allowed; }, 60000ms);
    EXPECT_TRUE(back) << "resident " << before / 1024 << " MiB before the scan, " << peak / 1024
                      << " MiB after it, still " << rss_kib() / 1024 << " MiB a minute later";

    // A port whose listener went connects as before.
    auto fd = qmtest::tcp_connect(at(kServer4, 5006));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(qmtest::send_all(fd.get(), "again\n"));
    EXPECT_EQ(qmtest::recv_line(fd.get()).value_or("<none>"), "again");
}

// 10,000 connections whose tuples a fixed table hash would file in one
// bucket, each sending a byte ten times a second, cost the engine no more
// processor time per packet than the same load from connections that share
// no bucket, within a factor of two; so they leave other applications their
// connection rate. (Unmended, the picked connections cost it many times as
// much, and cut other applications' rate from thousands a second to a few
// dozen.) The rates are shown but not bounded: on a busy machine the same
// load alone can cut them as far, while the processor time a packet costs
// stays what it is.
TEST(StackLoadNs, ConnectionsPickedToCollideLeaveOthersTheirRate) {
    QM_REQUIRE_NETNS();
    std::map<std::string, std::pair<long, long>> rates;  // before the load, during it
    std::map<std::string, double> costs;                 // microseconds per packet
    for (std::string tuples : {"spread", "colliding"}) {
        Rig rig;
        rig.start_servers();
        rig.must(rig.world(), "ip addr add 198.18.0.0/16 dev lo");
        rig.must(rig.world(), std::string("nohup ") + QM_CONN_RATE + " serve 5300 >/dev/null 2>&1 &");
        // Accepts and holds every connection on port 9100, reading nothing.
        rig.must(rig.world(), "nohup python3 -c 'import socket\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind((\"0.0.0.0\", 9100))\n"
                              "s.listen(4096)\n"
                              "held = []\n"
                              "while True: held.append(s.accept()[0])' >/dev/null 2>&1 &");
        auto r = rig.run_test(rig.client(), "StackLoadNsInner.DISABLED_ConnectionsPickedToCollideLeaveOthersTheirRate",
                              {{"QM_TUPLES", tuples}});
        ASSERT_EQ(r.status, 0) << tuples << ":\n" << r.out;
        auto at = r.out.find("rates: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        long before = 0, during = 0;
        double cost = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "rates: %ld %ld, cost: %lf", &before, &during, &cost), 3) << r.out;
        rates[tuples] = {before, during};
        costs[tuples] = cost;
    }
    const auto [spread_before, spread] = rates["spread"];
    const auto [colliding_before, colliding] = rates["colliding"];
    printf("connections/s: %ld before and %ld during the spread load, %ld before and %ld during the colliding one; "
           "%.1f us per packet of the spread load, %.1f of the colliding one\n",
           spread_before, spread, colliding_before, colliding, costs["spread"], costs["colliding"]);
    ASSERT_GT(costs["spread"], 0);
    EXPECT_LE(costs["colliding"], 2 * costs["spread"])
        << "processor time per packet: " << costs["spread"] << " us for the spread load, " << costs["colliding"]
        << " us for the colliding one";
}

// The engine started on one packet engine (it runs as many as the cores it
// may use at start allow), and every thread of this process free to run on
// any core after. All the connections meet in the one engine, as they would
// on a machine of two cores.
std::unique_ptr<Running> start_on_one_engine() {
    cpu_set_t all, one;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return nullptr;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ::sched_setaffinity(0, sizeof one, &one);
    auto on = std::make_unique<Running>();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof all, &all);
    }
    return on;
}

TEST(StackLoadNsInner, DISABLED_ConnectionsPickedToCollideLeaveOthersTheirRate) {
    auto running = start_on_one_engine();
    ASSERT_TRUE(running && running->engine);
    auto& on = *running;
    qmtest::raise_fd_limit(65536);
    const size_t count = 10000;
    auto tuples = qmtest::colliding_tuples(*parse_ip("10.77.0.1"), 10000, 32767, *parse_ip("198.18.0.0"), 9100, count);
    ASSERT_EQ(tuples.size(), count);
    const char* mode = getenv("QM_TUPLES");
    if (mode && std::string(mode) == "spread") {
        // The same application ports, each toward an address of its own.
        for (size_t i = 0; i < count; ++i) {
            qm::Ipv4Addr::bytes_type b{198, 18, uint8_t(i >> 8), uint8_t(i)};
            tuples[i].site.ip = qm::Ipv4Addr(b);
        }
    }

    const long before = best_connection_rate();
    ASSERT_GT(before, 100) << "the rate server answers";

    // The connections come from a process of their own (each process may
    // hold 20,000 files at most, and the engine holds one per relayed
    // connection): opened one after the other, each relayed to the world's
    // holding server, then each sends a byte ten times a second for at most
    // 40 s. The child makes only system calls.
    std::vector<sockaddr_in> from(count), to(count);
    for (size_t i = 0; i < count; ++i) {
        from[i].sin_family = to[i].sin_family = AF_INET;
        from[i].sin_port = htons(tuples[i].app.port);
        to[i].sin_port = htons(tuples[i].site.port);
        auto a = tuples[i].app.ip.to_v4().to_bytes(), b = tuples[i].site.ip.to_v4().to_bytes();
        std::memcpy(&from[i].sin_addr, a.data(), 4);
        std::memcpy(&to[i].sin_addr, b.data(), 4);
    }
    std::vector<int> fds(count, -1);
    // report: how many connected; stop: the load's end; closed: how many were
    // reset in each hundred; next: the go for the next hundred.
    int report[2], stop[2], closed[2], next[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(next, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(stop[1]);
        ::close(closed[0]);
        ::close(next[1]);
        int open = 0;
        for (size_t i = 0; i < count; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            timeval tv{5, 0};
            linger reset{1, 0};  // ended with a reset when the child goes
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (::bind(s, reinterpret_cast<sockaddr*>(&from[i]), sizeof from[i]) == 0 &&
                ::connect(s, reinterpret_cast<sockaddr*>(&to[i]), sizeof to[i]) == 0) {
                fds[i] = s;
                ++open;
            } else {
                ::close(s);
            }
        }
        [[maybe_unused]] auto n = ::write(report[1], &open, sizeof open);
        pollfd told{stop[0], POLLIN, 0};
        for (int round = 0; round < 400 && ::poll(&told, 1, 0) == 0; ++round) {
            for (int fd : fds) {
                if (fd >= 0) ::send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            timespec tenth{0, 100000000};
            ::nanosleep(&tenth, nullptr);
        }
        // A hundred resets, then the parent's go for the next hundred.
        for (size_t first = 0; first < count; first += 100) {
            int n = 0;
            for (size_t i = first; i < std::min(count, first + 100); ++i) {
                if (fds[i] >= 0) {
                    ::close(fds[i]);
                    ++n;
                }
            }
            char go;
            pollfd told_next{next[0], POLLIN, 0};
            if (::write(closed[1], &n, sizeof n) != sizeof n || ::poll(&told_next, 1, 60000) != 1 ||
                ::read(next[0], &go, 1) != 1) {
                break;
            }
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(stop[0]);
    ::close(closed[1]);
    ::close(next[0]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid < 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    int open = 0;
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) == 1 && ::read(report[0], &open, sizeof open) != sizeof open) open = 0;
    ::close(report[0]);
    ASSERT_GE(size_t(open), count * 9 / 10);
    EXPECT_TRUE(qmtest::wait_for([&] { return on.engine->flows()->len() >= size_t(open) * 9 / 10; }, 30000ms))
        << on.engine->flows()->len() << " flows";

    const double cost = cost_per_packet_us();
    const long during = best_connection_rate();
    printf("rates: %ld %ld, cost: %.2f\n", before, during, cost);
    fflush(stdout);
    // The child's connections end with resets, a hundred at a time, each
    // hundred once the engine has taken the one before: resets that reach
    // the adapter faster than a busy engine takes them overflow its queue,
    // and a connection whose reset is lost stays open, as it would between
    // two kernels. The engine stops once their flows have gone.
    ::close(stop[1]);
    const size_t flows_before = on.engine->flows()->len();
    size_t reset = 0;
    for (;;) {
        pollfd batch{closed[0], POLLIN, 0};
        int n = 0;
        if (::poll(&batch, 1, 60000) != 1 || ::read(closed[0], &n, sizeof n) != sizeof n) break;
        reset += size_t(n);
        const size_t target = flows_before > reset ? flows_before - reset : 0;
        qmtest::wait_for([&] { return on.engine->flows()->len() <= target; }, 10000ms);
        if (::write(next[1], "n", 1) != 1) break;
    }
    ::close(closed[0]);
    ::close(next[1]);
    if (::waitpid(child, nullptr, 0) == child) reap.pid = -1;
    EXPECT_TRUE(on.settles(60s)) << on.engine->flows()->len() << " flows left";
}
