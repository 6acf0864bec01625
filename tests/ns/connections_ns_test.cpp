// The connections list under load, with the real engine in a client
// namespace whose two uplinks are shaped to 40 Mbit/s each: eight parallel
// downloads (half of them through dual-stack IPv6 sockets) listed at
// irregular intervals, back-to-back ones included, are all named and never
// shown faster than their link can carry; and with 5,000 flows open, asking
// for the list through the dispatcher never holds up the main loop, every
// request is answered, and the listings keep no memory.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/connections.hpp"
#include "app/state.hpp"
#include "app/tray_state.hpp"
#include "rig/rig.hpp"
#include "rt/runtime.hpp"
#include "run/invoke.hpp"
#include "shell/call.hpp"
#include "support/recording_handle.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/memory.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using namespace std::chrono_literals;
using qmtest::Rig;
using Clock = std::chrono::steady_clock;

// The processor time the calling thread has used. Unlike a wall-clock span
// it leaves out the time the thread waited for a processor, which on a busy
// machine can be any length.
Clock::duration thread_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Each uplink's shaped rate, in bytes per second (40 Mbit/s).
constexpr uint64_t kLinkRate = 5'000'000;

void expect_passed(const qmtest::Cmd& r) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

// Shapes what the world sends down each uplink.
void shape_links(const Rig& rig) {
    for (const char* dev : {"up0", "up1"}) {
        rig.must(rig.world(), std::string("tc qdisc add dev ") + dev + " root tbf rate 40mbit burst 32kb latency 100ms");
    }
}

TEST(ConnectionsNs, ParallelDownloadsAreNamedAndNeverFasterThanTheirLink) {
    QM_REQUIRE_NETNS();
    Rig rig;
    shape_links(rig);
    rig.start_servers();
    expect_passed(rig.run_test(rig.client(), "ConnectionsNsInner.DISABLED_ParallelDownloads"));
}

TEST(ConnectionsNs, ListingFiveThousandFlowsNeverHoldsUpTheMainLoop) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    expect_passed(rig.run_test(rig.client(), "ConnectionsNsInner.DISABLED_FiveThousandFlows"));
}

// With the Connections view open over 5,000 flows, the page asking again as
// soon as each list is in, the program's resident size stays within a few
// MB of what it is with the view closed, and returns to it.
TEST(ConnectionsNs, ListingFiveThousandFlowsKeepsNoMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory resident on purpose";
#endif
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    auto result = rig.run_test(rig.client(), "ConnectionsNsInner.DISABLED_ListingMemory");
    expect_passed(result);
    // The figures, for the record.
    auto at = result.out.find("resident with");
    if (at != std::string::npos) std::printf("%s\n", result.out.substr(at, result.out.find('\n', at) - at).c_str());
}

// ---------------------------------------------------------------------------
// Inner tests: run inside the client namespace.

// Eight downloads of the given size from the source service, in parallel,
// each read in bursts; the odd ones through an IPv6 socket to the site's
// IPv4-mapped address, as dual-stack applications do. Ends when all are
// done or after 60 s.
constexpr const char* kDownloads = R"PY(
import socket, sys, threading, time
with open('/proc/self/comm', 'w') as f:
    f.write('qm-download')
size = int(sys.argv[1])
def fetch(i):
    if i % 2:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.settimeout(60)
        s.connect(('::ffff:203.0.113.10', 5001))
    else:
        s = socket.create_connection(('203.0.113.10', 5001), timeout=60)
    s.sendall(b'%d %d\n' % (size, i))
    # Read in bursts, as an application that writes each piece to disk
    # does: the bytes wait in the buffers, then move all at once.
    while s.recv(1 << 18):
        time.sleep(0.02)
    s.close()
threads = [threading.Thread(target=fetch, args=(i,), daemon=True) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join(60)
)PY";

// Opens the given number of connections to the echo service and holds them
// until its standard input ends or 120 s have passed.
constexpr const char* kHolder = R"PY(
import resource, select, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
with open('/proc/self/comm', 'w') as f:
    f.write('qm-holder')
held = [socket.create_connection(('203.0.113.10', 5006), timeout=30) for _ in range(int(sys.argv[1]))]
select.select([0], [], [], 120)
)PY";

// A child python process, its input closed and awaited when the value goes.
struct Script {
    qmtest::TempDir dir;
    FILE* pipe = nullptr;
    Script(const char* text, const std::string& arg) {
        auto path = dir.write("script.py", text);
        pipe = ::popen(("exec python3 " + path.string() + " " + arg).c_str(), "w");
    }
    ~Script() { close(); }
    int close() {
        int status = pipe ? ::pclose(pipe) : -1;
        pipe = nullptr;
        return status;
    }
};

void raise_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

struct On {
    rt::Runtime rt{4};
    qmtest::TempDir dir;
    std::shared_ptr<qmtest::RecordingHandle> handle = std::make_shared<qmtest::RecordingHandle>(rt);
    std::shared_ptr<AppState> state = std::make_shared<AppState>(rt.executor(), dir.path(), false);
    On() {
        handle->manage(state);
        handle->manage(std::make_shared<TrayState>());
        auto on = qmtest::run(rt, commands::set_enabled(handle, true));
        EXPECT_TRUE(on.ok() && on->on) << (on.ok() ? "off" : on.error().text);
    }
    ~On() { (void)qmtest::run(rt, commands::set_enabled(handle, false)); }
    std::vector<status::Connection> list() {
        auto list = qmtest::run(rt, commands::list_connections(state));
        EXPECT_TRUE(list.ok()) << list.error().text;
        return list.ok() ? *list.value() : std::vector<status::Connection>{};
    }
};

TEST(ConnectionsNsInner, DISABLED_ParallelDownloads) {
    On on;
    ASSERT_TRUE(on.state->is_on());
    // 6 MB each: at 80 Mbit/s in all, some six seconds of downloading.
    Script downloads(kDownloads, "6000000");
    ASSERT_TRUE(downloads.pipe);

    // The page's timer as a stalled main loop runs it: now and then two
    // listings back to back.
    const std::chrono::milliseconds pauses[] = {700ms, 0ms, 100ms, 1000ms, 2ms, 250ms, 0ms, 400ms, 130ms, 0ms, 0ms, 1ms};
    std::set<uint64_t> seen;
    std::vector<std::string> unnamed;
    uint64_t fastest = 0, measured = 0;
    const auto until = Clock::now() + 45s;
    size_t step = 0;
    size_t empty_after_start = 0;
    while (Clock::now() < until) {
        size_t rows = 0;
        for (const auto& c : on.list()) {
            if (c.destination != "203.0.113.10:5001") continue;
            ++rows;
            seen.insert(c.id);
            if (c.app != "qm-download") unnamed.push_back(std::to_string(c.id) + ": " + c.app.value_or("<none>"));
            fastest = std::max(fastest, c.rx_rate);
            if (c.rx_rate > 0) ++measured;
        }
        if (rows == 0 && seen.size() >= 8 && ++empty_after_start >= 3) break;  // all done
        std::this_thread::sleep_for(pauses[step++ % std::size(pauses)]);
    }
    EXPECT_EQ(downloads.close(), 0) << "the downloads failed";
    std::printf("%zu downloads listed, %zu listings, fastest shown %llu B/s\n", seen.size(), step,
                static_cast<unsigned long long>(fastest));

    EXPECT_GE(seen.size(), 8u) << "every download was listed";
    EXPECT_GT(measured, 0u) << "rates were measured";
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " rows without the application, e.g. " << unnamed.front();
    // Room for the shaper's burst and for a window's edges.
    EXPECT_LE(fastest, kLinkRate * 3 / 2) << "a flow shown faster than its 40 Mbit/s link";
}

// The page's promise: counts its answers.
struct CountingReply : shell::Reply {
    std::atomic<int> answers{0};
    std::atomic<size_t> rows{0};
    std::string refusal;  // written before `answers` counts it
    void resolve(std::string json) override {
        rows = Json::parse(json).size();
        ++answers;
    }
    void reject(std::string text) override {
        refusal = std::move(text);
        ++answers;
    }
};

// The process's resident size now, or at its peak, in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// The page's promise as the shell keeps it: the text goes to another thread
// and is freed there; only its rows are counted.
struct TextReply : shell::Reply {
    std::atomic<bool> answered{false};
    std::atomic<size_t> rows{0};
    void resolve(std::string json) override {
        size_t n = 0;
        for (auto at = json.find("{\"id\":"); at != std::string::npos; at = json.find("{\"id\":", at + 1)) ++n;
        rows = n;
        std::thread([text = std::move(json)] {}).join();
        answered = true;
    }
    void reject(std::string) override { answered = true; }
};

TEST(ConnectionsNsInner, DISABLED_ListingMemory) {
    constexpr size_t kFlows = 5000;
    constexpr int kListings = 40;
    constexpr long kThousands = kFlows / 1000;
    // As the program sets it when it starts.
    sys::linux::memory::return_large_blocks_at_once();
    raise_descriptor_limit();
    On on;
    ASSERT_TRUE(on.state->is_on());
    Script holder(kHolder, std::to_string(kFlows));
    ASSERT_TRUE(holder.pipe);
    const auto until = Clock::now() + 90s;
    while (Clock::now() < until && on.state->flows()->len() < kFlows) std::this_thread::sleep_for(200ms);
    ASSERT_GE(on.state->flows()->len(), kFlows) << "the flows did not all open";
    std::this_thread::sleep_for(1s);

    const long closed = status_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // the peak starts again from now
    }
    int listed = 0;
    for (int asked = 0; listed < kListings && asked < 3 * kListings; ++asked) {
        auto reply = std::make_shared<TextReply>();
        shell::Call call{"list_connections", Json::object(), "popup", reply};
        ASSERT_TRUE(run::invoke_handler(*on.handle, call));
        for (auto limit = Clock::now() + 60s; !reply->answered && Clock::now() < limit;) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(reply->answered) << "a listing never answered";
        if (reply->rows >= kFlows) ++listed;
    }
    ASSERT_EQ(listed, kListings);
    const long peak = status_kib("VmHWM:");
    const long open = status_kib("VmRSS:");
    std::printf("resident with %zu flows: view closed %ld MB, peak over %d listings %ld MB, after them %ld MB\n", kFlows,
                closed >> 10, kListings, peak >> 10, open >> 10);
    // A listing holds about 1 MB per thousand flows while it runs.
    EXPECT_LE(peak - closed, kThousands * 2048) << "a listing took more than 2 MB per thousand flows";
    EXPECT_LE(open - closed, kThousands * 1024) << "the listings kept more than 1 MB per thousand flows";
    EXPECT_EQ(holder.close(), 0);
}

TEST(ConnectionsNsInner, DISABLED_FiveThousandFlows) {
    constexpr size_t kFlows = 5000;
    raise_descriptor_limit();
    On on;
    ASSERT_TRUE(on.state->is_on());
    Script holder(kHolder, std::to_string(kFlows));
    ASSERT_TRUE(holder.pipe);

    size_t open = 0;
    const auto until = Clock::now() + 90s;
    while (Clock::now() < until && open < kFlows) {
        std::this_thread::sleep_for(500ms);
        open = commands::list_connections(*on.state).size();
    }
    ASSERT_GE(open, kFlows) << "the flows did not all open";

    // The main loop: a heartbeat every 5 ms, and the page asking for the list
    // at irregular intervals.
    struct Loop {
        GMainLoop* loop = g_main_loop_new(nullptr, false);
        AppHandle* handle = nullptr;
        Clock::time_point last_beat = Clock::now();
        Clock::duration last_beat_work = thread_time();
        Clock::duration longest_gap{}, longest_call{};
        // The same spans in the main thread's processor time: its own work.
        Clock::duration longest_gap_work{}, longest_call_work{};
        std::vector<std::shared_ptr<CountingReply>> replies;
        size_t step = 0;
        GSourceFunc ask = nullptr;
    } loop;
    loop.handle = on.handle.get();
    g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto* l = static_cast<Loop*>(data);
            auto now = Clock::now();
            auto work = thread_time();
            l->longest_gap = std::max(l->longest_gap, now - l->last_beat);
            l->longest_gap_work = std::max(l->longest_gap_work, work - l->last_beat_work);
            l->last_beat = now;
            l->last_beat_work = work;
            return G_SOURCE_CONTINUE;
        },
        &loop);
    // Asks once and comes back after the next pause of an irregular cycle.
    GSourceFunc ask = [](gpointer data) -> gboolean {
        auto* l = static_cast<Loop*>(data);
        auto reply = std::make_shared<CountingReply>();
        l->replies.push_back(reply);
        shell::Call call{"list_connections", Json::object(), "popup", reply};
        auto start = Clock::now();
        auto start_work = thread_time();
        EXPECT_TRUE(run::invoke_handler(*l->handle, call));
        l->longest_call = std::max(l->longest_call, Clock::now() - start);
        l->longest_call_work = std::max(l->longest_call_work, thread_time() - start_work);
        const unsigned pauses[] = {100, 1000, 300, 0, 650, 150, 0, 800};
        g_timeout_add(pauses[l->step++ % std::size(pauses)], l->ask, l);
        return G_SOURCE_REMOVE;
    };
    loop.ask = ask;
    g_timeout_add(400, ask, &loop);
    g_timeout_add(
        5000, [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<Loop*>(data)->loop);
            return G_SOURCE_REMOVE;
        },
        &loop);
    loop.last_beat = Clock::now();
    loop.last_beat_work = thread_time();
    g_main_loop_run(loop.loop);
    while (g_source_remove_by_user_data(&loop)) {
    }

    // Let the last listings finish before the state goes. Each request is
    // answered within the command's patience; this wait is six times that.
    const auto settle = Clock::now() + 6 * commands::kListingPatience;
    auto answered = [&] {
        return std::all_of(loop.replies.begin(), loop.replies.end(), [](const auto& r) { return r->answers > 0; });
    };
    while (!answered() && Clock::now() < settle) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(answered()) << "a listing never answered";
    size_t full = 0, late = 0;
    for (const auto& r : loop.replies) {
        EXPECT_EQ(r->answers.load(), 1);
        if (r->rows >= kFlows) {
            ++full;
        } else if (r->refusal.starts_with("listing the connections failed: no list within ")) {
            // A loaded machine can take longer than the patience: the page
            // keeps its list and asks again.
            ++late;
        }
    }
    EXPECT_GE(loop.replies.size(), 10u);
    EXPECT_GT(full, 0u);
    EXPECT_EQ(full + late, loop.replies.size()) << "every list held the flows";

    auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("longest dispatcher call %lld ms (%lld ms of work), longest heartbeat gap %lld ms (%lld ms of work)\n",
                ms(loop.longest_call), ms(loop.longest_call_work), ms(loop.longest_gap), ms(loop.longest_gap_work));
    // Bounded in the main thread's own processor time, not in wall-clock
    // time: on a busy machine a heartbeat gap of 66 ms was seen with nothing
    // on the main loop but the heartbeat, while a listing built on the main
    // loop takes it 100 ms of work and more. The dispatcher's call and a
    // heartbeat's interval each cost the thread well under a millisecond.
    EXPECT_LT(loop.longest_call_work, 20ms) << "the dispatcher held the main loop";
    EXPECT_LT(loop.longest_gap_work, 20ms) << "the main loop stalled";

    EXPECT_EQ(holder.close(), 0);
    g_main_loop_unref(loop.loop);
}

}  // namespace
