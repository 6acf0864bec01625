// The real executable in headless mode under strain, in the test network: a
// stop while echo requests wait on the blocking pool, a stop at any moment of
// start-up, a flood of echo requests and a flood of UDP destinations. Every
// run must end with code 0, no sanitizer report, and the namespace, the
// settings file and the lock as it found them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rig/headless.hpp"
#include "rig/program.hpp"
#include "rig/rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmtest::Program;
using qmtest::Rig;
namespace fs = std::filesystem;

// A rig with its servers, a silent address range (198.51.100.0/24 goes
// nowhere in the world namespace) and strict reverse-path filtering in the
// client namespace, so that a run really has something to give back.
struct Scene {
    Rig rig;
    qmtest::TempDir dir;
    std::string path;
    int runs = 0;

    Scene() {
        rig.start_servers();
        rig.must(rig.world(), "ip route add blackhole 198.51.100.0/24");
        rig.must(rig.client(), "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1");
        path = qmtest::tools_first_path(rig);
    }

    std::string client() const { return rig.client(); }

    // A fresh configuration and runtime folder for the next run.
    struct Run {
        fs::path cfg, run;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    Run next_run() {
        Run r;
        const auto n = std::to_string(runs++);
        r.cfg = dir / ("cfg" + n);
        r.run = dir / ("run" + n);
        fs::create_directories(r.run);
        dir.write((r.cfg.filename() / "settings.json").string(), qmtest::settings_text(false));
        r.args = {"--headless", "--config", r.cfg.string()};
        r.env = {{"PATH", path}, {"XDG_RUNTIME_DIR", r.run.string()}};
        return r;
    }

    // Processes left in the client namespace, asked from outside it.
    std::string leftover_processes() const { return qmtest::sh("ip netns pids " + client()).out; }

    // What every orderly end leaves: code 0, no report, nothing changed.
    void expect_orderly_end(Program& p, const Run& r, const std::string& before) {
        EXPECT_EQ(p.wait_exit(20s), 0) << p.err();
        EXPECT_EQ(p.sanitizer_report(), "");
        for (const auto& line : p.lines()) EXPECT_FALSE(qmtest::parse(line).is_discarded()) << line.text;
        EXPECT_EQ(qmtest::namespace_state(rig), before);
        EXPECT_EQ(qmtest::slurp(r.cfg / "settings.json"), qmtest::settings_text(false));
        EXPECT_FALSE(fs::exists(r.run / "quillmarrow.sock"));
    }
};

// Echo requests to a silent address each hold a blocking thread for the
// whole time-out; the program stops while they wait, and their completions
// must find a live run time or none at all.
TEST(HeadlessStopNs, EchoesWaitingAtTheStop) {
    QM_REQUIRE_NETNS();
    Scene s;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto before = qmtest::namespace_state(s.rig);
        auto r = s.next_run();
        Program p(s.client(), r.args, r.env);
        ASSERT_TRUE(p.wait_for_lines(1, 15s)) << p.err();
        s.rig.must(s.client(), "timeout 10 ping -n -q -c 3 -i 0.2 -W 1 198.51.100.7 >/dev/null 2>&1 &");
        std::this_thread::sleep_for(1s);
        const auto asked = Clock::now();
        p.signal(SIGTERM);
        s.expect_orderly_end(p, r, before);
        EXPECT_LT(Clock::now() - asked, 3s) << "the stop waited for the echoes";
    }
}

// SIGINT or SIGTERM at any moment of start-up ends in order: the lock, the
// adapter, its routes and the loosened filter all go, and no child is left.
// A slow stand-in for resolvectl holds the turn-on open for a signal.
TEST(HeadlessStopNs, ASignalDuringStartUpStopsInOrder) {
    QM_REQUIRE_NETNS();
    Scene s;
    const auto slow = s.dir / "slow-tools";
    fs::create_directories(slow);
    const auto calls = slow / "calls";
    s.dir.write("slow-tools/resolvectl", "#!/bin/sh\necho \"start $*\" >> " + calls.string() +
                                             "\nsleep 0.5\necho \"end $*\" >> " + calls.string() + "\n");
    fs::permissions(slow / "resolvectl", fs::perms::owner_all);
    s.path = slow.string() + ":" + s.path;

    struct Moment {
        const char* what;
        int signal;
        // Whether the moment has come, given the run's folders.
        std::function<bool(const Scene::Run&)> come;
    };
    auto lock_taken = [](const Scene::Run& r) { return fs::exists(r.run / "quillmarrow.sock"); };
    auto setting_dns = [&](const Scene::Run&) { return qmtest::slurp(calls).find("start") != std::string::npos; };
    const Moment moments[] = {
        {"as the lock is taken", SIGTERM, lock_taken},
        {"while the adapter's DNS servers are set", SIGTERM, setting_dns},
        {"while the adapter's DNS servers are set (SIGINT)", SIGINT, setting_dns},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.what);
        fs::remove(calls);
        const auto before = qmtest::namespace_state(s.rig);
        auto r = s.next_run();
        Program p(s.client(), r.args, r.env);
        bool come = false;
        for (auto until = Clock::now() + 15s; !come && Clock::now() < until;) {
            come = m.come(r);
            if (!come) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(come) << p.err();
        p.signal(m.signal);
        s.expect_orderly_end(p, r, before);
        EXPECT_EQ(s.leftover_processes(), "") << "a child outlived the program";
        const auto log = qmtest::slurp(calls);
        size_t starts = 0, ends = 0;
        for (size_t at = 0; (at = log.find("start", at)) != std::string::npos; ++at) ++starts;
        for (size_t at = 0; (at = log.find("end", at)) != std::string::npos; ++at) ++ends;
        EXPECT_EQ(starts, ends) << "a resolvectl run was cut short\n" << log;
    }
}

// A thousand echo requests to a silent address: beyond a bound they are
// dropped, so the status lines keep their pace (the interfaces are
// re-discovered on the blocking pool every third second) and a stop is
// prompt.
TEST(HeadlessStopNs, AnEchoFloodLeavesTheStatusAndTheStopPrompt) {
    QM_REQUIRE_NETNS();
    Scene s;
    const auto before = qmtest::namespace_state(s.rig);
    auto r = s.next_run();
    Program p(s.client(), r.args, r.env);
    ASSERT_TRUE(p.wait_for_lines(1, 15s)) << p.err();
    const size_t first = p.lines().size();
    s.rig.must(s.client(), "timeout 20 ping -n -q -c 1000 -i 0.002 -W 1 198.51.100.7 >/dev/null 2>&1 &");
    ASSERT_TRUE(p.wait_for_lines(first + 8, 15s)) << "the status lines stopped during the flood";
    const auto lines = p.lines();
    for (size_t i = first; i < lines.size(); ++i) {
        EXPECT_LT(lines[i].at - lines[i - 1].at, 2500ms) << "after line " << i;
    }
    const auto asked = Clock::now();
    p.signal(SIGTERM);
    s.expect_orderly_end(p, r, before);
    EXPECT_LT(Clock::now() - asked, 3s);
}

// Sends one datagram to each of COUNT distinct silent destinations, in
// bursts, so that each opens a UDP flow of its own that nothing answers.
constexpr const char* kUdpSpray = R"(import socket, sys, time
count = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(count):
    s.sendto(b"x", ("198.51.100.%d" % (1 + i // 250), 1000 + i % 250))
    if i % 200 == 199:
        time.sleep(0.01)
)";

// Asks the UDP service of the world a question and prints its answer.
constexpr const char* kUdpAsk = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"question", (sys.argv[1], 53))
print(s.recv(100).decode())
)";

// Twenty thousand UDP destinations against a hard limit of 4096 open files:
// the soft limit is raised to it, the UDP flows stay under their bound (the
// least recently used make room), and TCP, DNS and the health probes go on.
TEST(HeadlessStopNs, ManyUdpDestinationsLeaveTcpDnsAndProbesWorking) {
    QM_REQUIRE_NETNS();
    if (qmtest::sh("command -v prlimit").status != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
    Scene s;
    const auto spray = s.dir.write("spray.py", kUdpSpray);
    const auto ask = s.dir.write("ask.py", kUdpAsk);
    const auto before = qmtest::namespace_state(s.rig);
    auto r = s.next_run();
    Program p(s.client(), r.args, r.env, {"prlimit", "--nofile=1024:4096"});
    ASSERT_TRUE(p.wait_for([](const auto& ls) { return !ls.empty() && qmtest::both_links_up(qmtest::parse(ls.back())); },
                           20s))
        << p.err();
    const auto limits = qmtest::slurp("/proc/" + std::to_string(p.pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos) << limits;

    const size_t first = p.lines().size();
    auto sprayed = s.rig.in(s.client(), "timeout 60 python3 " + spray.string() + " 20000");
    ASSERT_EQ(sprayed.status, 0) << sprayed.out;

    auto web = s.rig.in(s.client(), "curl -sS --max-time 10 http://203.0.113.10:8080/");
    EXPECT_EQ(web.status, 0) << web.out;
    auto dns = s.rig.in(s.client(), "timeout 10 python3 " + ask.string() + " 203.0.113.10");
    EXPECT_EQ(dns.out, "question\n") << dns.out;

    // A whole probe cycle after the spray: the links stay up all along.
    ASSERT_TRUE(p.wait_for_lines(first + 12, 20s));
    const auto lines = p.lines();
    for (size_t i = first; i < lines.size(); ++i) {
        const auto status = qmtest::parse(lines[i]);
        EXPECT_TRUE(qmtest::both_links_up(status)) << lines[i].text;
        // 1024 UDP flows at most, and those on their way out: far below
        // the 4096 open files.
        EXPECT_LE(qmtest::number(status, "connections"), 2048u) << lines[i].text;
    }
    p.signal(SIGTERM);
    s.expect_orderly_end(p, r, before);
}

}  // namespace
