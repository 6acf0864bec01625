// The stack on a device with several queues, against the kernel: the kernel
// spreads flows over the queues and keeps both directions of each flow on
// one, so every flow lives in one packet task's engine. Runs as an inner
// test inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/addr.hpp"
#include "engine/gate.hpp"
#include "engine/stack/stack.hpp"
#include "engine/tun_device.hpp"
#include "net/links.hpp"
#include "net/router.hpp"
#include "rig/rig.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/sockets.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using namespace std::chrono_literals;

TEST(QueuesNs, FlowsSpreadOverQueuesEachStaysOnOne) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    auto r = rig.run_test(rig.client(), "QueuesNsInner.DISABLED_*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

constexpr size_t kQueues = 4;
constexpr int kTcpFlows = 64;
constexpr int kUdpFlows = 32;
constexpr int kDatagramsPerFlow = 5;

// Echoes every stream it accepts: TCP to its end, UDP datagram by datagram.
asio::awaitable<void> echo_all(Stack& stack, rt::Runtime& rt, std::atomic<int>& tcp, std::atomic<int>& udp) {
    for (size_t next = 0;; ++next) {
        auto accepted = co_await stack.accept();
        if (!accepted) co_return;
        if (auto* s = std::get_if<TcpStream>(&*accepted)) {
            ++tcp;
            rt::spawn(rt.worker(next), [](TcpStream s) -> asio::awaitable<void> {
                std::vector<uint8_t> buf(16384);
                for (;;) {
                    auto n = co_await s.read_some(buf);
                    if (!n || *n == 0) break;
                    for (size_t off = 0; off < *n;) {
                        auto w = co_await s.write_some(std::span(buf).subspan(off, *n - off));
                        if (!w) co_return;
                        off += *w;
                    }
                }
                (void)s.shutdown_write();
            }(std::move(*s)));
        } else if (auto* u = std::get_if<UdpStream>(&*accepted)) {
            ++udp;
            rt::spawn(rt.worker(next), [](UdpStream u) -> asio::awaitable<void> {
                for (;;) {
                    auto d = co_await u.recv();
                    if (!d || !*d) co_return;
                    (void)u.send(**d);
                }
            }(std::move(*u)));
        }
    }
}

// Runs `count` jobs on eight threads at once; how many succeeded.
int run_at_once(int count, const std::function<bool(int)>& job) {
    std::atomic<int> ok{0}, next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i; (i = next++) < count;) {
                if (job(i)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    return ok;
}

TEST(QueuesNsInner, DISABLED_FlowsSpreadOverQueuesEachStaysOnOne) {
    TunDevice::Config config;
    config.name = "qmqueues";
    config.address = parse_ip("10.78.0.1")->to_v4();
    config.netmask = parse_ip("255.255.255.0")->to_v4();
    config.multi_queue = true;
    auto device = TunDevice::create(config);
    ASSERT_TRUE(device) << device.error().text;

    // Nobody else joins the device: a second one of the name is refused.
    EXPECT_FALSE(TunDevice::create(config));

    auto links = std::make_shared<net::Links>();
    auto router = std::make_shared<net::Router>(links, net::Policy{});
    std::vector<Gate> gates;
    for (size_t i = 1; i < kQueues; ++i) {
        auto queue = device->open_queue();
        ASSERT_TRUE(queue) << queue.error().text;
        gates.emplace_back(std::move(queue).value(), router);
    }
    gates.emplace(gates.begin(), std::move(device).value(), router);
    auto stack = Stack::create(std::move(gates), StackConfig{});
    ASSERT_TRUE(stack) << stack.error().text;
    ASSERT_EQ(qmtest::sh("ip route add 198.51.100.0/24 dev qmqueues").status, 0);

    rt::Runtime rt{4};
    std::atomic<int> tcp{0}, udp{0};
    auto server = rt::spawn(rt.worker(0), echo_all(**stack, rt, tcp, udp));

    // Flows toward several addresses and ports, all at once, byte-exact
    // both ways: a segment that reached another queue's engine would be
    // answered with a reset there.
    auto site = [](int i, uint16_t base) {
        return *parse_socket_addr("198.51.100." + std::to_string(1 + i % 8) + ":" + std::to_string(base + i));
    };
    int whole = run_at_once(kTcpFlows, [&](int i) {
        auto fd = qmtest::tcp_connect(site(i, 7000));
        if (!fd) return false;
        std::string sent = qmtest::python_random_bytes(64 * 1024 + i, i);
        if (!qmtest::send_all(fd.get(), sent)) return false;
        qmtest::shut_write(fd.get());
        auto back = qmtest::recv_all(fd.get(), 10000);
        return back && *back == sent;
    });
    EXPECT_EQ(whole, kTcpFlows);

    int answered = run_at_once(kUdpFlows, [&](int i) {
        auto fd = qmtest::udp_connect(site(i, 8000));
        for (int d = 0; d < kDatagramsPerFlow; ++d) {
            std::string sent = "flow " + std::to_string(i) + " datagram " + std::to_string(d);
            if (::send(fd.get(), sent.data(), sent.size(), 0) != static_cast<ssize_t>(sent.size())) return false;
            if (qmtest::udp_recv(fd.get(), 2000) != sent) return false;
        }
        return true;
    });
    EXPECT_EQ(answered, kUdpFlows);

    // One stream per flow: no flow's later packets came out of another
    // queue, where they would have made a second stream.
    EXPECT_EQ(tcp.load(), kTcpFlows);
    EXPECT_EQ(udp.load(), kUdpFlows);
    auto per_queue = (*stack)->accepted_per_queue();
    ASSERT_EQ(per_queue.size(), kQueues);
    EXPECT_EQ(std::accumulate(per_queue.begin(), per_queue.end(), size_t{0}), size_t{kTcpFlows + kUdpFlows});
    size_t used = std::count_if(per_queue.begin(), per_queue.end(), [](size_t n) { return n > 0; });
    EXPECT_GE(used, 3u) << "flows per queue: " << ::testing::PrintToString(per_queue);

    stack->reset();
    server.abort();
}

}  // namespace
