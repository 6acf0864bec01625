/*
 * Tests headless mode from several sides. They cover choosing the config folder from arguments and
 * environment, splitting a NUL-separated command line, and the stderr log's line format and target
 * filter. Signal waiting is checked inside a death-test child. serve() runs with a Machine whose
 * hooks are fakes, and those hooks report into a Serve fixture. The built program is run in a
 * forked child without network capabilities. In the Serve fixture, status lines are counted under
 * a mutex, and the count sets an atomic end flag that both the end wait and the end check read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/headless.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/fake_engine.hpp"
#include "support/log_records.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/command_line.hpp"
#include "sys/linux/fs_read.hpp"
#include "sys/linux/instance.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace headless = qm::app::headless;

// The map is copied into the lambda, so it outlives the caller's temporary. A missing name gives
// nullopt, which is different from a name set to the empty string; the XDG_CONFIG_HOME "" case
// below depends on that.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The cases show the rules. The first "--config" wins, and whatever follows it is its value, even
// another "--config" or an empty string. The program name is scanned too. Then XDG_CONFIG_HOME/id
// is used, and an empty value leaves the bare relative id. Then HOME/.config/id, and with neither,
// nullopt.
TEST(HeadlessConfigFolder, ArgumentsThenEnvironment) {
    const std::string id = "com.northpinecrafts.quillmarrow";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {{"quillmarrow", "--headless", "--config", "/srv/qm"}, {{"HOME", "/home/a"}}, fs::path("/srv/qm")},
        {{"quillmarrow", "--config", "rel/dir", "--headless"}, {}, fs::path("rel/dir")},
        {{"quillmarrow", "--config", "--config"}, {{"HOME", "/home/a"}}, fs::path("--config")},
        {{"quillmarrow", "--config", ""}, {{"HOME", "/home/a"}}, fs::path("")},
        {{"quillmarrow", "--config", "/a", "--config", "/b"}, {}, fs::path("/a")},
        {{"--config", "/first"}, {}, fs::path("/first")},  // the program name counts too
        // A final "--config" counts as absent.
        {{"quillmarrow", "--headless", "--config"}, {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/a"}},
         fs::path("/xdg") / id},
        {{"quillmarrow", "--configx", "/no"}, {{"HOME", "/home/a"}}, fs::path("/home/a/.config") / id},
        {{"quillmarrow"}, {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/a"}}, fs::path(id)},
        {{"quillmarrow"}, {{"HOME", "/home/a"}}, fs::path("/home/a/.config") / id},
        {{"quillmarrow", "--headless"}, {}, std::nullopt},
        {{"quillmarrow", "--config"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The argument list is printed with each failure, because the loop alone would not show
        // which case failed.
        SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.args));
        EXPECT_EQ(headless::config_folder(c.args, env_of(c.env)), c.folder);
    }
}

TEST(HeadlessCommandLine, SplitsAtNulKeepingEmptyArguments) {
    using sys::linux::split_command_line;
    using Args = std::vector<std::string>;
    using namespace std::string_view_literals;
    // Each NUL ends one argument, so the "\0\0" after "--config" gives an empty last argument
    // rather than losing it.
    EXPECT_EQ(split_command_line("qm\0--headless\0"sv), (Args{"qm", "--headless"}));
    EXPECT_EQ(split_command_line("qm\0--config\0\0"sv), (Args{"qm", "--config", ""}));
    EXPECT_EQ(split_command_line("qm"), (Args{"qm"}));  // no final NUL
    EXPECT_EQ(split_command_line(""), Args{});
    // The process's own command line must start with the test binary's name, which shows the split
    // works on real input.
    auto own = sys::linux::command_line();
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own[0].find("qm_tests"), std::string::npos);
}

TEST(HeadlessStderrLog, LineFormatAndTargets) {
    using log::Level;
    // Level names are padded to five characters and then followed by one space, so messages line
    // up: "WARN " and "INFO " take a pad, "ERROR" does not.
    EXPECT_EQ(headless::StderrLog::line(Level::Error, "could not start the engine: x"),
              "ERROR could not start the engine: x\n");
    EXPECT_EQ(headless::StderrLog::line(Level::Warn, "the engine took too long to stop"),
              "WARN  the engine took too long to stop\n");
    EXPECT_EQ(headless::StderrLog::line(Level::Info, "engine started"), "INFO  engine started\n");
    EXPECT_EQ(headless::StderrLog::line(Level::Debug, ""), "DEBUG \n");
    EXPECT_EQ(headless::StderrLog::line(Level::Trace, "t"), "TRACE t\n");

    // Only the library's own target and its "::" children pass. A bare "quillmarrow" and the empty
    // target are refused, so this is not a plain prefix test on the string.
    EXPECT_TRUE(headless::StderrLog::enabled("quillmarrow_lib"));
    EXPECT_TRUE(headless::StderrLog::enabled("quillmarrow_lib::engine"));
    EXPECT_FALSE(headless::StderrLog::enabled("quillmarrow"));
    EXPECT_FALSE(headless::StderrLog::enabled("asio"));
    EXPECT_FALSE(headless::StderrLog::enabled(""));

    // Installed as headless mode installs it: Info and above, own targets only.
    ::testing::internal::CaptureStderr();
    log::install(std::make_shared<headless::StderrLog>(), Level::Info);
    QM_INFO("quillmarrow_lib::engine", "adapter up on interface {}", 7);
    // The Debug line is dropped by the Info level, and the next one by its foreign target. Only
    // two lines reach stderr.
    QM_DEBUG("quillmarrow_lib::engine", "dropped");
    QM_WARN("webkit", "not ours");
    QM_ERROR("quillmarrow_lib::app::state", "could not start the engine: {}", "boom");
    log::uninstall();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "INFO  adapter up on interface 7\nERROR could not start the engine: boom\n");
}

// The end: SIGINT and SIGTERM are caught from the moment the wait exists,
// also before anyone waits, and complete the wait instead of ending the
// process; released, it leaves them ignored, never at their default action.
void wait_for_signals_then_exit() {
    // This runs inside the death-test child, so changes to signal dispositions never reach the
    // test runner. Each failed check exits with its own code from 3 to 8, and 0 means every step
    // held.
    rt::Runtime rt(2);
    qmtest::run(rt, []() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        {
            headless::ShutdownRequested wait;
            if (wait.requested()) std::_Exit(3);
            // The raise comes before any wait starts, and it must still be remembered, so a signal
            // during start-up is not lost.
            std::raise(SIGTERM);  // before any wait: kept
            if (!wait.requested()) std::_Exit(4);
            co_await wait.wait();  // at once
            std::raise(SIGINT);    // a second signal changes nothing
            co_await rt::sleep(50ms);
        }
        // Once the holder is destroyed, both signals must be at SIG_IGN, so the raises that follow
        // do not end the process.
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction now {};
            ::sigaction(sig, nullptr, &now);
            if (now.sa_handler != SIG_IGN) std::_Exit(5);
        }
        std::raise(SIGINT);
        std::raise(SIGTERM);
        co_await rt::sleep(50ms);

        // A later holder catches them again; a wait that is still waiting
        // sees a signal sent from another thread.
        headless::ShutdownRequested again;
        if (again.requested()) std::_Exit(6);
        // The || operator yields a variant. Index 1 means the 20 ms sleep won, so the signals
        // raised while ignored left no request behind for the new holder.
        auto first = again.wait() || rt::sleep(20ms);
        if ((co_await std::move(first)).index() != 1) std::_Exit(7);
        // The thread is detached and sleeps first, so the wait below is already pending when
        // SIGTERM arrives from another thread.
        std::thread([] {
            std::this_thread::sleep_for(50ms);
            ::kill(::getpid(), SIGTERM);
        }).detach();
        auto second = again.wait() || rt::sleep(5s);
        // Index 0 means the wait finished before the 5 s sleep.
        if ((co_await std::move(second)).index() != 0) std::_Exit(8);
    }());
    std::_Exit(0);
}

TEST(HeadlessShutdownRequestedDeathTest, SignalsCompleteTheWait) {
    // In the threadsafe style, googletest runs the test binary again for the child, so the child
    // starts without the parent's threads or signal state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(wait_for_signals_then_exit(), ::testing::ExitedWithCode(0), "");
}

// ---- serve, with scripted engines and no system changes ----

struct Serve {
    qmtest::TempDir dir;
    rt::Runtime rt{4};
    qmtest::FakeEngines engines;
    // The hooks in run() read these fields. The defaults give an elevated machine whose clean-up
    // returns a default Status.
    bool elevated = true;
    int clean_ups = 0;
    Status clean_up_result;
    // print_status may run on runtime worker threads, so lines, messages and line_threads are only
    // touched under mu.
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> messages;
    // run() ends when this many status lines have been printed. A larger value leaves the end to
    // the engine.
    size_t end_after_lines = 3;
    // wait_end polls this every 5 ms, and end_requested reads it directly, so setting it before
    // run() counts as an end asked before the turn-on.
    std::atomic<bool> ended{false};
    // Called after each status line is printed.
    std::function<void(size_t)> on_line;
    std::vector<std::thread::id> line_threads;
    // Run as the program runs it, on the calling thread.
    bool lend_this_thread = false;

    fs::path folder() const { return dir / "cfg"; }
    // nullopt means no settings file was written at all. Otherwise it is the stored "on" value.
    std::optional<bool> saved_on() const {
        if (!fs::exists(folder() / "settings.json")) return std::nullopt;
        return Settings::load(folder() / "settings.json").on;
    }
    void save_on(bool on) const {
        Settings s;
        s.on = on;
        s.save(folder() / "settings.json");
    }

    // The end of the run as the test decides it.
    asio::awaitable<void> wait_end() {
        while (!ended) co_await rt::sleep(5ms);
    }

    // Every system-facing step of serve() is replaced. Elevation and stale clean-up are scripted,
    // engines come from FakeEngines, and interface discovery finds nothing. The end is driven by
    // the ended flag, and printed lines and messages are recorded.
    int run() {
        headless::Machine m;
        m.is_elevated = [this] { return elevated; };
        m.clean_up_stale = [this] {
            ++clean_ups;
            return clean_up_result;
        };
        m.state.start_engine = engines.starter();
        m.state.interfaces = net::Links::Source{[] { return net::Discovered{}; }, [] { return std::nullopt; }};
        m.terminated = [this] { return wait_end(); };
        m.end_requested = [this] { return ended.load(); };
        m.print_status = [this](std::string_view line) {
            // The line count is read under the lock and used after it is released, so on_line runs
            // without holding mu; std::mutex does not allow a second lock from the same thread.
            size_t n;
            {
                std::lock_guard lock(mu);
                lines.emplace_back(line);
                line_threads.push_back(std::this_thread::get_id());
                n = lines.size();
            }
            if (on_line) on_line(n);
            // This is the single place where a run that follows its script normally ends. Line
            // number end_after_lines sets the flag that wait_end is polling.
            if (n == end_after_lines) ended = true;
        };
        m.print_message = [this](std::string_view text) {
            std::lock_guard lock(mu);
            messages.emplace_back(text);
        };
        // block_on runs serve() on the calling thread, as the program does with its main thread.
        // qmtest::run does not, and RunsOnTheThreadItIsLent checks the difference.
        if (lend_this_thread) return rt.block_on(headless::serve(folder(), std::move(m)));
        return qmtest::run(rt, headless::serve(folder(), std::move(m)));
    }
};

// Without elevation, the run stops before the clean-up, the engine or the folder is touched, and
// exits with 1 after one message.
TEST(HeadlessServe, WithoutPermissionsNothingIsTouched) {
    Serve s;
    s.elevated = false;
    EXPECT_EQ(s.run(), 1);
    EXPECT_EQ(s.messages, std::vector<std::string>{std::string(headless::kNeedsPermissions)});
    EXPECT_EQ(s.clean_ups, 0);
    EXPECT_EQ(s.engines.control->starts.load(), 0);
    EXPECT_FALSE(fs::exists(s.folder()));
    EXPECT_TRUE(s.lines.empty());
}

// Another instance holds the adapter (its own lock lives elsewhere): this
// run ends before it has made a state or started anything.
TEST(HeadlessServe, AnotherInstanceFoundByTheCleanUpEndsTheRun) {
    Serve s;
    // The clean-up's error text is passed on word for word as the only message.
    s.clean_up_result = Error(ErrorKind::AlreadyExists, "another instance is running here");
    EXPECT_EQ(s.run(), 1);
    EXPECT_EQ(s.messages, std::vector<std::string>{"another instance is running here"});
    EXPECT_EQ(s.clean_ups, 1);
    EXPECT_EQ(s.engines.control->starts.load(), 0);
    EXPECT_FALSE(fs::exists(s.folder()));
    EXPECT_TRUE(s.lines.empty());
}

TEST(HeadlessServe, AFailedTurnOnRestoresOnAndSavesNoUsage) {
    // Both saved values are tried. A failed start must put back whichever value was stored, even
    // though the turn-on saves true first.
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved);
        Serve s;
        s.save_on(saved);
        s.engines.control->fail = Error(ErrorKind::Other, "adding a route failed: boom");
        EXPECT_EQ(s.run(), 1);
        EXPECT_EQ(s.messages, std::vector<std::string>{"Couldn't turn on: adding a route failed: boom"});
        EXPECT_EQ(s.clean_ups, 1);
        EXPECT_EQ(s.saved_on(), saved);
        EXPECT_FALSE(fs::exists(s.folder() / "usage.json"));
        EXPECT_TRUE(s.lines.empty());
    }
}

// The normal path, with three status lines.
TEST(HeadlessServe, RunsUntilTheEndThenTurnsOffRestoresOnAndSavesUsage) {
    Serve s;
    auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration first_line{};
    s.on_line = [&](size_t n) {
        if (n == 1) first_line = std::chrono::steady_clock::now() - began;
    };
    EXPECT_EQ(s.run(), 0);
    auto took = std::chrono::steady_clock::now() - began;

    ASSERT_EQ(s.lines.size(), 3u);
    // The first line comes right after the turn-on. Two more one-second ticks follow, so the whole
    // run should take between about 1.9 s and 4 s.
    EXPECT_LT(first_line, 1s);     // right after the turn-on, not a tick later
    EXPECT_GE(took, 1900ms);       // then one per second
    EXPECT_LT(took, 4s);
    for (const auto& line : s.lines) {
        auto j = Json::parse(line);
        EXPECT_EQ(j["on"], true);
        EXPECT_EQ(j["settings"]["startOnLogin"], false);
        // Every line must be one JSON object with "platform" as its first key and no newline
        // inside, so each status is exactly one line of output.
        EXPECT_EQ(j.begin().key(), "platform");
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(s.saved_on(), false);  // as it was at the start, although the turn-on saved true
    EXPECT_TRUE(fs::exists(s.folder() / "usage.json"));
    EXPECT_EQ(s.engines.control->stops_done.load(), 1);
    EXPECT_EQ(s.engines.control->alive.load(), 0);
}

// Asked to end before the turn-on (a signal during start-up): nothing is
// started, changed or written, and the code is 0.
TEST(HeadlessServe, AnEndAskedBeforeTheTurnOnTouchesNothing) {
    Serve s;
    // With ended already set, end_requested is true from the first check. The run exits 0 without
    // starting, cleaning up or creating the folder.
    s.ended = true;
    EXPECT_EQ(s.run(), 0);
    EXPECT_EQ(s.engines.control->starts.load(), 0);
    EXPECT_EQ(s.clean_ups, 0);
    EXPECT_FALSE(fs::exists(s.folder()));
    EXPECT_TRUE(s.lines.empty());
    EXPECT_TRUE(s.messages.empty());
}

// Asked to end while the engine starts: the start finishes, and the run goes
// straight to the orderly end, without a status line.
TEST(HeadlessServe, AnEndAskedDuringTheTurnOnStopsInOrder) {
    Serve s;
    s.save_on(false);
    auto gate = std::make_shared<rt::Notify>();
    // The fake engine's start blocks on this Notify until the helper thread releases it.
    s.engines.control->start_gate = gate;
    std::thread signal([&] {
        while (s.engines.control->starts.load() == 0) std::this_thread::sleep_for(1ms);
        s.ended = true;
        gate->notify_one();
    });
    EXPECT_EQ(s.run(), 0);
    signal.join();
    EXPECT_TRUE(s.lines.empty());
    EXPECT_TRUE(s.messages.empty());
    // The started engine is stopped exactly once, and the saved state is put back, even though no
    // status line was printed.
    EXPECT_EQ(s.engines.control->stops_done.load(), 1);
    EXPECT_EQ(s.engines.control->alive.load(), 0);
    EXPECT_EQ(s.saved_on(), false);
    EXPECT_TRUE(fs::exists(s.folder() / "usage.json"));
}

// Lent the calling thread, as the program lends its main thread: every step,
// status lines and file writes included, happens there, away from the
// workers that carry flows.
TEST(HeadlessServe, RunsOnTheThreadItIsLent) {
    Serve s;
    s.lend_this_thread = true;
    EXPECT_EQ(s.run(), 0);
    ASSERT_EQ(s.line_threads.size(), 3u);
    // Every status line was printed on the test's own thread.
    for (auto id : s.line_threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(fs::exists(s.folder() / "usage.json"));
}

TEST(HeadlessServe, AnEngineThatStopsByItselfEndsTheRunWithItsError) {
    Serve s;
    s.save_on(true);
    // 100 is never reached, so only the engine's own stop can end this run.
    s.end_after_lines = 100;  // never by the end wait
    s.on_line = [&](size_t n) {
        // After the first line, the fake engine reports that it has finished. The next status line
        // then shows it off, with the error, and the run exits with 1.
        if (n == 1) s.engines.control->finished = true;
    };
    EXPECT_EQ(s.run(), 1);
    ASSERT_EQ(s.lines.size(), 2u);
    auto last = Json::parse(s.lines.back());
    EXPECT_EQ(last["on"], false);
    EXPECT_EQ(last["error"], "QuillMarrow stopped unexpectedly");
    EXPECT_EQ(s.messages, std::vector<std::string>{"QuillMarrow stopped unexpectedly"});
    // The run fails, but the settings still get back their value from the start, and the usage is
    // still written.
    EXPECT_EQ(s.saved_on(), true);
    EXPECT_TRUE(fs::exists(s.folder() / "usage.json"));
    EXPECT_EQ(s.engines.control->alive.load(), 0);
}

TEST(HeadlessServe, UnreadableFilesAreKeptAndReportedOnce) {
    Serve s;
    // The settings text has a trailing comma, so it is not valid JSON. Neither file can be loaded,
    // so both start from defaults.
    const std::string settings = "{\"on\": true, \"sticky\": true,}";
    const std::string usage = "\xEF\xBB\xBF{\"date\":[2024,5,17],\"bytes\":99}";
    s.dir.write("cfg/settings.json", settings);
    s.dir.write("cfg/usage.json", usage);
    // Only warnings and above are recorded, which keeps the check below to the two move-aside
    // lines.
    qmtest::LogRecords records(log::Level::Warn);
    EXPECT_EQ(s.run(), 0);
    records.stop();

    // The turn-on saves the settings, the end saves both: each unreadable
    // file is moved aside once, before its first save.
    std::map<std::string, std::string> kept;
    for (const auto& e : fs::directory_iterator(s.folder())) {
        auto name = e.path().filename().string();
        // A kept file is named "<original>.bad-<suffix>". It is keyed by the original name and its
        // content is read back, so the bytes must be exactly what was written.
        if (name.find(".bad-") != std::string::npos) kept[name.substr(0, name.find(".bad-"))] = sys::linux::read_file(e.path()).value_or("");
    }
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"settings.json", settings}, {"usage.json", usage}}));
    const auto lines = records.lines();
    // There are exactly two warnings, one per file, with settings first. Later saves of the same
    // file do not move it aside again.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("moved the unreadable \"" + (s.folder() / "settings.json").string() + "\" aside"),
              std::string::npos);
    EXPECT_NE(lines[1].find("moved the unreadable \"" + (s.folder() / "usage.json").string() + "\" aside"),
              std::string::npos);
    EXPECT_EQ(s.saved_on(), false);  // the defaults' value, as at the start
}

// ---- the program itself ----

struct Ran {
    // It stays -1 when fork fails.
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with exactly these arguments and environment, in the
// folder, without CAP_NET_ADMIN and CAP_NET_RAW: whatever it is asked to do,
// it cannot reach the network setup of this machine.
Ran run_program(const fs::path& cwd, std::vector<std::string> args, std::map<std::string, std::string> env) {
    qmtest::TempDir io;
    const std::string out_path = io / "out", err_path = io / "err";
    // argv and envp point into args and env_text, which live until the return, and both are built
    // before fork, so the child only makes system calls. execve gets env_text alone, so nothing
    // from the test's environment reaches the program.
    args.insert(args.begin(), QM_EXECUTABLE);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Dropping the capabilities from the bounding set needs privilege, so it fails for an
        // ordinary user, who lacks them anyway. Only a root process that could not drop them is
        // stopped, with 126.
        if ((::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0 ||
             ::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) &&
            ::geteuid() == 0) {
            ::_exit(126);
        }
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A child that cannot set up its output files or working folder exits with 125. One whose
        // execve fails exits with 127, so either shows up as an unexpected code.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Ran r;
    if (pid < 0) return r;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    // The parent polls every 10 ms for up to 20 s. A hung program is killed and reported, so the
    // test cannot hang.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end";
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A signal death is reported as 128 plus the signal number, which keeps it apart from normal
    // exit codes.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

TEST(HeadlessProgram, NoConfigFolderEndsWithTwoBeforeTheLock) {
    qmtest::TempDir dir;
    // Neither HOME nor XDG_CONFIG_HOME is set and there is no --config, so no folder can be
    // chosen. The folder must stay empty, which shows the program stopped before creating the lock
    // file in its runtime dir.
    auto r = run_program(dir.path(), {"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "no config folder: pass --config <folder>\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HeadlessProgram, AnotherInstanceHoldsTheLock) {
    qmtest::TempDir dir;
    // This test holds the lock at the path the program uses under XDG_RUNTIME_DIR. A timeout of
    // 0ms makes acquire_at try only once.
    auto held = sys::linux::Instance::acquire_at(dir / "quillmarrow.sock", 0ms);
    ASSERT_TRUE(held.ok() && held.value());
    auto r = run_program(dir.path(), {"--headless", "--config", dir / "cfg"}, {{"XDG_RUNTIME_DIR", dir.path()}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "QuillMarrow is already running\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "cfg"));
}

TEST(HeadlessProgram, WithoutPermissionsTheLockIsTakenAndReleased) {
    qmtest::TempDir dir;
    auto r = run_program(dir.path(), {"--config", dir / "cfg", "--headless"},
                         {{"XDG_RUNTIME_DIR", dir / "run"}, {"HOME", dir / "home"}});
    EXPECT_EQ(r.code, 1);
    // The run folder does not exist, so the lock check fails and the run goes on.
    EXPECT_EQ(r.err.rfind("single-instance check failed: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + std::string(headless::kNeedsPermissions) + "\n")) << r.err;

    // With the runtime folder there, the lock is really taken. The second run prints only the
    // permissions message and removes the socket on its way out.
    fs::create_directory(dir / "run");
    r = run_program(dir.path(), {"--config", dir / "cfg", "--headless"},
                    {{"XDG_RUNTIME_DIR", dir / "run"}, {"HOME", dir / "home"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(headless::kNeedsPermissions) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "cfg"));                       // no file written
    EXPECT_FALSE(fs::exists(dir / "run" / "quillmarrow.sock"));  // the lock was released
    EXPECT_TRUE(fs::is_empty(dir / "run"));
}

}  // namespace
