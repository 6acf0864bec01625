// The real executable in headless mode, inside a client namespace with two
// uplinks to a world namespace: it turns on, prints a status line a second,
// carries the client's traffic through its adapter, refuses a second start
// and ends in order on SIGTERM, leaving the namespace and the settings file
// as it found them. Starts it must refuse end with their message and code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "rig/headless.hpp"
#include "rig/program.hpp"
#include "rig/rig.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::Json;
using qmtest::Program;
using qmtest::Rig;
using qmtest::both_links_up;
using qmtest::namespace_state;
using qmtest::number;
using qmtest::parse;
using qmtest::row;
using qmtest::settings_text;
using qmtest::slurp;
using qmtest::tools_first_path;
namespace fs = std::filesystem;

// Opens COUNT connections to the echo service at once (so that they spread
// over the links), then on each sends 64 KiB blocks for SECONDS, checks
// every echo and prints the bytes echoed in all.
constexpr const char* kEchoClient = R"(import socket, sys, threading, time
host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
block = bytes(range(256)) * 256
socks = [socket.create_connection((host, port), timeout=10) for _ in range(count)]
totals = [0] * count
errors = []
def talk(i):
    s = socks[i]
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s.sendall(block)
            got = bytearray()
            while len(got) < len(block):
                chunk = s.recv(len(block) - len(got))
                if not chunk:
                    raise RuntimeError("the connection ended early")
                got += chunk
            if got != block:
                raise RuntimeError("the echo differs")
            totals[i] += len(block)
            time.sleep(0.02)
    except Exception as e:
        errors.append(repr(e))
    finally:
        s.close()
threads = [threading.Thread(target=talk, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
if errors:
    sys.exit("; ".join(errors))
print(sum(totals))
)";

TEST(HeadlessNs, RunsCarriesTrafficAndEndsInOrder) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    const auto c = rig.client();
    // Strict filtering, so that the run really loosens something to restore.
    rig.must(c, "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1");
    qmtest::TempDir dir;
    const auto client = dir.write("echo_client.py", kEchoClient);
    const std::string tools_first = tools_first_path(rig);

    // The saved `on` flag is given back as it was at start, either way.
    for (bool saved_on : {false, true}) {
        SCOPED_TRACE(saved_on ? "saved on: true" : "saved on: false");
        const auto cfg = dir / (saved_on ? "cfg-on" : "cfg-off");
        const auto run = dir / (saved_on ? "run-on" : "run-off");
        fs::create_directories(run);
        const auto settings = dir.write((cfg.filename() / "settings.json").string(), settings_text(saved_on));
        const auto before = namespace_state(rig);
        const std::map<std::string, std::string> env = {{"PATH", tools_first}, {"XDG_RUNTIME_DIR", run.string()}};
        const std::vector<std::string> args = {"--headless", "--config", cfg.string()};

        Program p(c, args, env);
        ASSERT_TRUE(p.wait_for_lines(1, 15s)) << "no status line\n" << p.err();
        ASSERT_TRUE(p.wait_for([](const auto& ls) { return both_links_up(parse(ls.back())); }, 20s))
            << "the links never showed up with latencies\n"
            << (p.lines().empty() ? "" : p.lines().back().text);

        // The adapter carries the client's traffic now.
        EXPECT_NE(rig.in(c, "ip route get 203.0.113.10").out.find("dev QuillMarrow"), std::string::npos);
        EXPECT_NE(rig.in(c, "ip -6 route get 2001:db8:f00::10").out.find("dev QuillMarrow"), std::string::npos);
        EXPECT_NE(slurp(settings).find("\"on\": true"), std::string::npos) << "a turn-on saves `on`";
        EXPECT_TRUE(fs::exists(run / "quillmarrow.sock"));

        {
            Program second(c, args, env);
            EXPECT_EQ(second.wait_exit(10s), 1);
            EXPECT_EQ(second.err(), "QuillMarrow is already running\n");
            EXPECT_EQ(second.out(), "");
            EXPECT_TRUE(fs::exists(run / "quillmarrow.sock")) << "the holder keeps its lock";
        }

        // Re-originated on an uplink: the servers see an uplink's address.
        const std::set<std::string> uplinks = {"192.168.10.2\n", "192.168.20.2\n", "2001:db8:10::2\n",
                                               "2001:db8:20::2\n"};
        for (const char* url : {"http://203.0.113.10:8080/", "http://[2001:db8:f00::10]:8080/"}) {
            auto got = rig.in(c, std::string("curl -sS --max-time 10 ") + url);
            EXPECT_EQ(got.status, 0) << url << ": " << got.out;
            EXPECT_TRUE(uplinks.count(got.out)) << url << ": " << got.out;
        }

        const size_t lines_before_traffic = p.lines().size();
        auto echoed = rig.in(c, "timeout 30 python3 " + client.string() + " 203.0.113.10 5006 4 4");
        ASSERT_EQ(echoed.status, 0) << echoed.out;
        const uint64_t bytes = std::stoull(echoed.out);
        ASSERT_GT(bytes, 0u);
        // Every flow leaves the table, and today's count holds what went
        // both ways.
        EXPECT_TRUE(p.wait_for(
            [&](const auto& ls) {
                auto s = parse(ls.back());
                return number(s, "connections") == 0 && number(s, "todayBytes") >= 2 * bytes;
            },
            10s))
            << p.lines().back().text;

        bool carried = false;
        std::map<std::string, uint64_t> most_flows;
        const auto during = p.lines();
        for (size_t i = lines_before_traffic; i < during.size(); ++i) {
            auto s = parse(during[i]);
            if (number(s, "rxRate") > 0 && number(s, "txRate") > 0 && number(s, "connections") >= 4) carried = true;
            for (const char* id : {"eth0", "wlan0"}) {
                most_flows[id] = std::max(most_flows[id], number(row(s, id), "connections"));
            }
        }
        EXPECT_TRUE(carried) << "no status line showed the traffic";
        EXPECT_GT(most_flows["eth0"], 0u);
        EXPECT_GT(most_flows["wlan0"], 0u);

        // Enough lines to judge their pace.
        EXPECT_TRUE(p.wait_for_lines(8, 15s));
        const auto lines = p.lines();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(15s), 0) << p.err();

        // One line a second, every one of them a whole status while on.
        ASSERT_GE(lines.size(), 2u);
        for (const auto& l : lines) {
            auto s = parse(l);
            ASSERT_FALSE(s.is_discarded()) << l.text;
            EXPECT_EQ(s["on"], true) << l.text;
            EXPECT_EQ(s["error"], nullptr) << l.text;
            EXPECT_EQ(s["settings"]["startOnLogin"], false) << l.text;
        }
        const double seconds = std::chrono::duration<double>(lines.back().at - lines.front().at).count();
        const double every = seconds / static_cast<double>(lines.size() - 1);
        EXPECT_GT(every, 0.8) << lines.size() << " lines in " << seconds << " s";
        EXPECT_LT(every, 1.25) << lines.size() << " lines in " << seconds << " s";
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_LT(lines[i].at - lines[i - 1].at, 2500ms) << "after line " << i;
        }
        EXPECT_EQ(p.err().find("ERROR"), std::string::npos) << p.err();

        // Nothing left behind: no adapter, no capture route, filters as they
        // were, the settings file as it was, usage saved, the lock gone.
        EXPECT_EQ(namespace_state(rig), before);
        EXPECT_NE(rig.in(c, "ip link show QuillMarrow").status, 0);
        EXPECT_EQ(slurp(settings), settings_text(saved_on));
        auto usage = Json::parse(slurp(cfg / "usage.json"), nullptr, false);
        EXPECT_GE(number(usage, "bytes"), 2 * bytes) << usage;
        EXPECT_FALSE(fs::exists(run / "quillmarrow.sock"));
    }
    // Both runs gave the adapter its DNS servers through the stand-in.
    EXPECT_EQ(rig.resolvectl_calls(), "dns QuillMarrow 8.8.8.8 1.1.1.1\ndomain QuillMarrow ~.\n"
                                      "dns QuillMarrow 8.8.8.8 1.1.1.1\ndomain QuillMarrow ~.\n");
}

std::string rp_filter(const Rig& rig, const std::string& entry) {
    return rig.in(rig.client(), "cat /proc/sys/net/ipv4/conf/" + entry + "/rp_filter").out;
}

// The records of loosened filters in a runtime folder.
std::vector<fs::path> rp_records(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".rp_filter") found.push_back(e.path());
    }
    return found;
}

TEST(HeadlessNs, AfterAKillTheNextStartRestoresTheFilters) {
    QM_REQUIRE_NETNS();
    Rig rig;
    const auto c = rig.client();
    rig.must(c, "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1 "
                "net.ipv4.conf.eth0.rp_filter=1");
    qmtest::TempDir dir;
    const auto run = dir / "run";
    fs::create_directories(run);
    const std::map<std::string, std::string> env = {{"PATH", tools_first_path(rig)},
                                                    {"XDG_RUNTIME_DIR", run.string()}};
    const std::vector<std::string> args = {"--headless", "--config", (dir / "cfg").string()};
    const auto before = namespace_state(rig);

    {
        Program killed(c, args, env);
        ASSERT_TRUE(killed.wait_for_lines(1, 15s)) << "no status line\n" << killed.err();
        ASSERT_EQ(rp_records(run).size(), 1u);
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait_exit(10s), 128 + SIGKILL);
    }
    // Nothing undid the loosening; the record says what it was.
    for (const char* entry : {"all", "default", "eth0"}) EXPECT_EQ(rp_filter(rig, entry), "2\n") << entry;
    ASSERT_EQ(rp_records(run).size(), 1u);

    Program next(c, args, env);
    ASSERT_TRUE(next.wait_for_lines(1, 15s)) << "no status line\n" << next.err();
    // The adapter died with the killed process, so three of its four entries
    // remain to restore.
    EXPECT_NE(next.err().find("INFO  restored reverse-path filtering on 3 entries left loosened by an earlier run\n"),
              std::string::npos)
        << next.err();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(15s), 0) << next.err();

    EXPECT_EQ(namespace_state(rig), before);
    EXPECT_TRUE(rp_records(run).empty());
    EXPECT_FALSE(fs::exists(run / "quillmarrow.sock"));
}

TEST(HeadlessNs, AnotherUsersSocketDoesNotBlockAStart) {
    QM_REQUIRE_NETNS();
    Rig rig;
    qmtest::TempDir dir;
    // A shared temporary folder, where anyone may put a socket under our name.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto tmp = dir / "tmp";
    fs::create_directories(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    const auto socket = tmp / ("quillmarrow-" + std::to_string(::getuid()) + ".sock");
    qmtest::OtherUsersSocket squatter(socket, true);

    const std::map<std::string, std::string> env = {{"PATH", tools_first_path(rig)}, {"TMPDIR", tmp.string()}};
    const auto before = namespace_state(rig);
    Program p(rig.client(), {"--headless", "--config", (dir / "cfg").string()}, env);
    ASSERT_TRUE(p.wait_for_lines(1, 15s)) << "no status line\n" << p.err();
    EXPECT_EQ(p.err().substr(0, p.err().find('\n') + 1), "single-instance check failed: \"" + socket.string() +
                                                          "\" belongs to another user (uid 65534)\n");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(15s), 0) << p.err();
    EXPECT_TRUE(fs::is_socket(socket)) << "the other user's socket stays";
    EXPECT_EQ(namespace_state(rig), before);
}

// A start in another session (runtime and configuration folders of its own,
// so that the lock does not see the first) in the same network namespace:
// the running instance keeps its adapter, routes and traffic, and the second
// ends saying why, having written nothing.
TEST(HeadlessNs, AStartInAnotherSessionLeavesTheRunningOneAlone) {
    QM_REQUIRE_NETNS();
    Rig rig;
    rig.start_servers();
    const auto c = rig.client();
    qmtest::TempDir dir;
    const std::string tools_first = tools_first_path(rig);
    auto session = [&](const std::string& name) {
        fs::create_directories(dir / name / "run");
        return std::map<std::string, std::string>{{"PATH", tools_first},
                                                  {"XDG_RUNTIME_DIR", (dir / name / "run").string()}};
    };
    // What the running instance has set up and relies on.
    auto capture_state = [&] {
        return rig.in(c, "ip -o link show QuillMarrow; ip route; ip -6 route; "
                         "grep . /proc/sys/net/ipv4/conf/*/rp_filter")
            .out;
    };

    Program first(c, {"--headless", "--config", (dir / "one/cfg").string()}, session("one"));
    ASSERT_TRUE(first.wait_for([](const auto& ls) { return !ls.empty() && both_links_up(parse(ls.back())); }, 30s))
        << first.err();
    const auto running = capture_state();
    ASSERT_NE(running.find("128.0.0.0/1 dev QuillMarrow"), std::string::npos) << running;

    {
        Program second(c, {"--headless", "--config", (dir / "two/cfg").string()}, session("two"));
        EXPECT_EQ(second.wait_exit(15s), 1);
        EXPECT_EQ(second.err(), "another instance of QuillMarrow is running here: its adapter \"QuillMarrow\" is "
                                "held by another process\n");
        EXPECT_EQ(second.out(), "");
    }
    EXPECT_EQ(capture_state(), running);
    EXPECT_FALSE(fs::exists(dir / "two/cfg")) << "no file written";
    EXPECT_TRUE(fs::is_empty(dir / "two/run")) << "its lock released";

    // The first still relays: what the client sends is counted there.
    const uint64_t bytes_before = number(parse(first.lines().back()), "todayBytes");
    auto got = rig.in(c, "curl -sS --max-time 10 http://203.0.113.10:8080/");
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(first.wait_for(
        [&](const auto& ls) { return number(parse(ls.back()), "todayBytes") > bytes_before; }, 10s))
        << first.lines().back().text;
    auto last = parse(first.lines().back());
    EXPECT_EQ(last["on"], true) << last;
    EXPECT_EQ(last["error"], nullptr) << last;

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(15s), 0) << first.err();
    EXPECT_EQ(first.err().find("ERROR"), std::string::npos) << first.err();
}

TEST(HeadlessNs, RefusedStartsChangeNothing) {
    QM_REQUIRE_NETNS();
    if (qmtest::sh("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    Rig rig;
    qmtest::TempDir dir;
    const std::string tools_first = tools_first_path(rig);
    const auto cfg = dir / "cfg";
    const auto run = dir / "run";
    fs::create_directories(run);

    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> launcher;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"no config folder",
         {{"PATH", tools_first}, {"XDG_RUNTIME_DIR", run.string()}},
         {},
         {"--headless"},
         2,
         "no config folder: pass --config <folder>\n"},
        // Root, but without CAP_NET_ADMIN.
        {"no network permissions",
         {{"PATH", tools_first}, {"XDG_RUNTIME_DIR", run.string()}, {"HOME", (dir / "home").string()}},
         {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"},
         {"--headless", "--config", cfg.string()},
         1,
         "QuillMarrow needs network permissions: run it with sudo, or once: sudo setcap "
         "cap_net_admin,cap_net_raw+ep <path to quillmarrow>\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto before = namespace_state(rig);
        Program p(rig.client(), k.args, k.env, k.launcher);
        EXPECT_EQ(p.wait_exit(15s), k.code);
        EXPECT_EQ(p.err(), k.err);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(namespace_state(rig), before);
        EXPECT_FALSE(fs::exists(cfg)) << "no file written";
        EXPECT_FALSE(fs::exists(dir / "home"));
        EXPECT_TRUE(fs::is_empty(run)) << "no lock left behind";
        EXPECT_EQ(rig.resolvectl_calls(), "");
    }
}

}  // namespace

namespace {

// The program on in a rig of its own: settings with `on` false (it turns on
// anyway at start), its own runtime folder, the stand-in resolvectl first on
// PATH; both links up with latencies before the test goes on.
struct Headless {
    Rig rig;
    qmtest::TempDir dir;
    std::optional<Program> program;

    Headless() {
        rig.start_servers();
        const char* path = ::getenv("PATH");
        const auto cfg = dir / "cfg";
        const auto run = dir / "run";
        fs::create_directories(run);
        dir.write("cfg/settings.json", settings_text(false));
        program.emplace(rig.client(), std::vector<std::string>{"--headless", "--config", cfg.string()},
                        std::map<std::string, std::string>{
                            {"PATH", rig.tools_dir() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
                            {"XDG_RUNTIME_DIR", run.string()}});
    }

    bool links_up() {
        return program->wait_for([](const auto& ls) { return !ls.empty() && both_links_up(parse(ls.back())); }, 30s);
    }
};

// The counts in qm_conn_rate's report "N connections/s (D done, F failed)".
std::pair<long, long> done_and_failed(const std::string& report) {
    long done = -1, failed = -1;
    auto open = report.find('(');
    if (open == std::string::npos || std::sscanf(report.c_str() + open, "(%ld done, %ld failed)", &done, &failed) != 2) {
        return {-1, -1};
    }
    return {done, failed};
}

}  // namespace

// Many short connections where the server closes first leave the stack's
// connection blocks in TIME-WAIT, which the engine frees by itself or hands
// to a new attempt on the same addresses; the flows' later closes and the
// stop must never touch a freed block. Meaningful above all in a sanitizer
// build, where any such touch is reported.
TEST(HeadlessNs, ConnectionLoadWhereServersCloseFirstThenStop) {
    QM_REQUIRE_NETNS();
    Headless h;
    h.rig.must(h.rig.world(), std::string("nohup ") + QM_CONN_RATE + " serve 5300 >/dev/null 2>&1 &");
    ASSERT_TRUE(h.links_up()) << h.program->err();

    // Both families at once, every connection closed in order after the server's close.
    std::string load = QM_CONN_RATE;

    auto v4 = std::async(std::launch::async, [&] {
        return h.rig.in(h.rig.client(), "timeout 60 " + load + " run 203.0.113.10 5300 6 16 close");
    });
    auto v6 = h.rig.in(h.rig.client(), "timeout 60 " + load + " run 2001:db8:f00::10 5300 6 16 close");
    auto v4_result = v4.get();
    for (const auto* r : {&v4_result, &v6}) {
        auto [done, failed] = done_and_failed(r->out);
        EXPECT_GT(done, 1000) << r->out;
        EXPECT_EQ(failed, 0) << r->out;
    }

    // Stopped while the last connections' blocks are still in TIME-WAIT.
    h.program->signal(SIGTERM);
    EXPECT_EQ(h.program->wait_exit(30s), 0) << h.program->err();
    EXPECT_EQ(qmtest::sanitizer_reports(h.program->err()), "");
}

// Standard output carries the status lines and nothing else, through
// traffic, resets both ways, a lost link with flows on it and a stop: every
// line is one whole status record.
TEST(HeadlessNs, StandardOutputHoldsOnlyStatusLines) {
    QM_REQUIRE_NETNS();
    Headless h;
    const auto c = h.rig.client();
    ASSERT_TRUE(h.links_up()) << h.program->err();

    for (const char* url : {"http://203.0.113.10:8080/", "http://[2001:db8:f00::10]:8080/"}) {
        auto got = h.rig.in(c, std::string("curl -sS --max-time 10 ") + url);
        EXPECT_EQ(got.status, 0) << url << ": " << got.out;
    }
    // The server resets one connection, the application another.
    auto resets = h.rig.in(c, R"(python3 -c '
import socket, struct
s = socket.create_connection(("203.0.113.10", 5005), timeout=5)
try:
    while s.recv(65536): pass
    print("eof")
except ConnectionResetError:
    print("reset")
a = socket.create_connection(("2001:db8:f00::10", 5004), timeout=5)
a.sendall(b"token\n")
a.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
a.close()
')");
    EXPECT_EQ(resets.out, "reset\n");

    // Connections held while eth0 goes: those on it end with a reset, never
    // with a clean end; the others stay open.
    const auto marker = h.dir / "held";
    auto held = std::async(std::launch::async, [&] {
        return h.rig.in(c, "python3 -c '\n"
                           "import os, socket, time\n"
                           "conns = [socket.create_connection((\"203.0.113.10\", 5006), timeout=5) for _ in range(6)]\n"
                           "for s in conns: s.sendall(b\"x\"); s.recv(1)\n"
                           "open(\"" + marker.string() + "\", \"w\").close()\n"
                           "time.sleep(8)\n"
                           "for s in conns:\n"
                           "    try:\n"
                           "        print(\"eof\" if not s.recv(1, socket.MSG_DONTWAIT) else \"data\")\n"
                           "    except ConnectionResetError:\n"
                           "        print(\"reset\")\n"
                           "    except (BlockingIOError, TimeoutError):\n"
                           "        print(\"open\")\n'");
    });
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(marker));
    h.rig.must(c, "ip link set eth0 down");
    auto outcome = held.get();
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.out.find("eof"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("reset"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("open"), std::string::npos) << outcome.out;
    EXPECT_TRUE(h.program->wait_for([](const auto& ls) { return row(parse(ls.back()), "eth0")["present"] == false; }, 10s))
        << h.program->lines().back().text;

    h.program->signal(SIGTERM);
    EXPECT_EQ(h.program->wait_exit(30s), 0) << h.program->err();
    const std::string out = h.program->out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a line was left unfinished";
    const auto lines = h.program->lines();
    EXPECT_GE(lines.size(), 5u);
    for (const auto& l : lines) {
        auto s = parse(l);
        ASSERT_TRUE(s.is_object()) << l.text;
        EXPECT_TRUE(s.contains("on") && s["links"].is_array()) << l.text;
    }
    EXPECT_EQ(qmtest::sanitizer_reports(h.program->err()), "");
}
