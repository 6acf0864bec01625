#include <gtest/gtest.h>

#include <set>

#include "engine/flows.hpp"
#include "rt/time.hpp"
#include "support/run.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using namespace std::chrono_literals;
using asio::awaitable;

SocketAddr addr(const char* s) { return *parse_socket_addr(s); }

// A flow task like the accept loop builds: guard first, handle stored after.
rt::TaskHandle start(asio::any_io_executor ex, std::shared_ptr<Flows> flows, std::shared_ptr<Flow> flow,
                     awaitable<void> work) {
    auto task = rt::spawn(ex, spawn_flow(FlowGuard(flows, flow), std::move(work)));
    flows->set_abort(flow->id, task.abort_handle());
    return task;
}

awaitable<void> forever() { co_await rt::sleep(1h); }

TEST(Flows, IdsAndEntries) {
    qmtest::run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto flows = std::make_shared<Flows>();
        auto a = flows->open(kProtoTcp, addr("10.77.0.1:5000"), addr("203.0.113.10:443"));
        EXPECT_EQ(a->id, 0u);
        flows->close(a->id);
        auto b = flows->open(kProtoUdp, addr("10.77.0.1:5001"), addr("8.8.8.8:53"));
        EXPECT_EQ(b->id, 1u);
        EXPECT_EQ(flows->len(), 1u);
        flows->close(77);  // absent: nothing
        EXPECT_EQ(flows->snapshot().size(), 1u);

        // A task that ended before its handle was stored: the handle is dropped.
        auto c = flows->open(kProtoTcp, addr("10.77.0.1:5002"), addr("203.0.113.10:80"));
        auto t = rt::spawn(ex, spawn_flow(FlowGuard(flows, c), []() -> awaitable<void> { co_return; }()));
        co_await t.join();
        EXPECT_EQ(flows->len(), 1u);
        flows->set_abort(c->id, t.abort_handle());
        c->abort();  // nothing stored: nothing happens
        EXPECT_EQ(flows->len(), 1u);

        // A new table starts at 0 again.
        Flows fresh;
        EXPECT_EQ(fresh.open(kProtoTcp, addr("10.77.0.1:1"), addr("1.1.1.1:1"))->id, 0u);
        fresh.abort_all();  // nothing there
    });
}

// What the engine's stop waits for: the table empty, that is every flow task
// ended. A permit left by an earlier emptying does not end a later wait.
TEST(Flows, EmptiedWaitsForTheLastFlowTask) {
    qmtest::run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto flows = std::make_shared<Flows>();
        EXPECT_TRUE(co_await rt::with_timeout(10s, flows->emptied())) << "an empty table is emptied already";

        auto a = flows->open(kProtoTcp, addr("10.77.0.1:5000"), addr("203.0.113.10:443"));
        auto b = flows->open(kProtoUdp, addr("10.77.0.1:5001"), addr("8.8.8.8:53"));
        auto ta = start(ex, flows, a, forever());
        auto tb = start(ex, flows, b, forever());
        a->abort();
        co_await ta.join();
        EXPECT_FALSE(co_await rt::with_timeout(50ms, flows->emptied())) << "one flow task is still running";
        b->abort();
        EXPECT_TRUE(co_await rt::with_timeout(10s, flows->emptied()));
        EXPECT_EQ(flows->len(), 0u);
        co_await tb.join();

        // Emptied again with nobody waiting (the permit stays), then filled.
        auto c = flows->open(kProtoTcp, addr("10.77.0.1:5002"), addr("203.0.113.10:80"));
        flows->close(c->id);
        auto d = flows->open(kProtoTcp, addr("10.77.0.1:5003"), addr("203.0.113.10:80"));
        auto td = start(ex, flows, d, forever());
        EXPECT_FALSE(co_await rt::with_timeout(50ms, flows->emptied())) << "a stale permit ended the wait";
        d->abort();
        EXPECT_TRUE(co_await rt::with_timeout(10s, flows->emptied()));
        co_await td.join();
    });
}

TEST(Flows, AbortOnLinkTellsEachFlowOnce) {
    qmtest::run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto flows = std::make_shared<Flows>();
        std::vector<std::shared_ptr<Flow>> tcp, udp;
        std::vector<rt::TaskHandle> udp_tasks;
        for (int i = 0; i < 3; ++i) {
            auto f = flows->open(kProtoTcp, addr("10.77.0.1:6000"), addr("203.0.113.10:443"));
            f->link_id.set("eth0");
            tcp.push_back(f);
            start(ex, flows, f, forever());
        }
        for (int i = 0; i < 2; ++i) {
            auto f = flows->open(kProtoUdp, addr("10.77.0.1:7000"), addr("8.8.8.8:123"));
            f->link_id.set("eth0");
            udp.push_back(f);
            udp_tasks.push_back(start(ex, flows, f, forever()));
        }
        auto other = flows->open(kProtoTcp, addr("10.77.0.1:6001"), addr("203.0.113.10:80"));
        other->link_id.set("eth0a");
        auto unlinked = flows->open(kProtoTcp, addr("10.77.0.1:6002"), addr("203.0.113.10:80"));

        EXPECT_EQ(flows->abort_on_link("eth0"), 5u);
        EXPECT_EQ(flows->abort_on_link("eth0"), 0u);
        for (auto& t : udp_tasks) EXPECT_TRUE(co_await rt::with_timeout(2s, t.join()));
        // The UDP entries went with their tasks; the TCP ones stay until their relays end.
        EXPECT_EQ(flows->len(), 5u);
        for (auto& f : tcp) {
            EXPECT_TRUE(f->closing.load());
            EXPECT_TRUE(co_await rt::with_timeout(1s, f->close_signal.notified()));  // the stored signal
        }
        EXPECT_FALSE(other->closing.load());
        EXPECT_FALSE(unlinked->closing.load());

        flows->abort_all();
        for (int i = 0; i < 100 && flows->len() > 2; ++i) co_await rt::sleep(10ms);
        EXPECT_EQ(flows->len(), 2u);  // only the two without tasks
    });
}

// At the bound, the least recently active UDP flows are aborted, an eighth
// of the bound at once; TCP flows and flows already on their way out are
// never chosen, and a flow that has gone frees its place.
TEST(Flows, TheLeastRecentlyActiveUdpFlowsMakeRoom) {
    qmtest::run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto flows = std::make_shared<Flows>(16);
        auto tcp = flows->open(kProtoTcp, addr("10.77.0.1:6000"), addr("203.0.113.10:443"));
        auto tcp_task = start(ex, flows, tcp, forever());
        std::vector<std::shared_ptr<Flow>> udp;
        std::vector<rt::TaskHandle> tasks;
        auto open_udp = [&] {
            auto f = flows->open(kProtoUdp, addr("10.77.0.1:7000"), addr("198.51.100.1:1000"));
            udp.push_back(f);
            tasks.push_back(start(ex, flows, f, forever()));
        };
        for (int i = 0; i < 15; ++i) open_udp();
        EXPECT_TRUE(flows->make_room_for_udp().evicted.empty()) << "below the bound";
        open_udp();
        // Every flow but 5 and 9 is active again, 3 last of all.
        for (size_t i = 0; i < udp.size(); ++i) {
            if (i != 5 && i != 9 && i != 3) udp[i]->touch();
        }
        udp[3]->touch();

        auto ids = [](const std::vector<std::shared_ptr<Flow>>& fs) {
            std::set<uint64_t> out;
            for (const auto& f : fs) out.insert(f->id);
            return out;
        };
        EXPECT_EQ(ids(flows->make_room_for_udp().evicted), (std::set<uint64_t>{udp[5]->id, udp[9]->id}));
        // Those two are on their way out: no further room is needed yet.
        EXPECT_TRUE(flows->make_room_for_udp().evicted.empty());
        EXPECT_TRUE(co_await rt::with_timeout(2s, tasks[5].join()));
        EXPECT_TRUE(co_await rt::with_timeout(2s, tasks[9].join()));
        EXPECT_EQ(flows->len(), 15u);
        EXPECT_FALSE(tcp_task.is_finished());

        // Full again: the oldest of those left go next, 0 and 1 now.
        open_udp();
        open_udp();
        EXPECT_EQ(ids(flows->make_room_for_udp().evicted), (std::set<uint64_t>{udp[0]->id, udp[1]->id}));
        flows->abort_all();
    });
}

// Flows whose abort has not ended them yet still hold their sockets: once
// they are as many as the bound, a new flow finds no room and evicts nothing.
TEST(Flows, NoRoomWhileTheEvictedStillHoldTheBound) {
    Flows flows(2);
    auto open_udp = [&] { return flows.open(kProtoUdp, addr("10.77.0.1:7000"), addr("198.51.100.1:1000")); };
    open_udp();
    open_udp();
    auto room = flows.make_room_for_udp();
    EXPECT_FALSE(room.full);
    EXPECT_EQ(room.evicted.size(), 1u);
    open_udp();
    room = flows.make_room_for_udp();
    EXPECT_FALSE(room.full);
    EXPECT_EQ(room.evicted.size(), 1u);
    room = flows.make_room_for_udp();
    EXPECT_TRUE(room.full);
    EXPECT_TRUE(room.evicted.empty());
    EXPECT_EQ(flows.len(), 3u);
}

TEST(Flows, UdpBoundFollowsTheOpenFileLimit) {
    const std::pair<uint64_t, size_t> cases[] = {
        {0, 16}, {64, 16}, {1024, 256}, {4096, 1024}, {20000, kMaxUdpFlows}, {UINT64_MAX, kMaxUdpFlows},
    };
    for (auto [files, bound] : cases) EXPECT_EQ(udp_flow_limit(files), bound) << files;
}

TEST(Flows, SetOnceKeepsTheFirst) {
    SetOnce s;
    EXPECT_FALSE(s.get());
    EXPECT_TRUE(s.set("eth0"));
    EXPECT_FALSE(s.set("wlan0"));
    EXPECT_EQ(s.get().value_or(""), "eth0");
}

}  // namespace
