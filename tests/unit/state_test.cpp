/*
 * Unit tests for AppState, the object that starts and stops the engine, publishes its flow table
 * and keeps the settings and usage files. Each test builds a state over a temporary folder, a
 * runtime and scripted engines. It then drives turn_on, turn_off, restart, check_engine or a
 * settings update, and checks the settings file, the busy and error flags, the flow counters and
 * the log records. run blocks on one coroutine. spawn and eventually let a test look at the state
 * mid-call while the engine is held at a start or stop gate.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "common/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/fake_engine.hpp"
#include "support/log_records.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;


// A state over a temporary folder, scripted engines and one interface.
struct Fixture {
    qmtest::TempDir dir;
    rt::Runtime rt{4};
    qmtest::FakeEngines engines;
    qmtest::LogRecords records;
    // Declared last, so it is destroyed first, before the log records, engines, runtime and folder
    // it was built over.
    std::unique_ptr<AppState> state;

    Fixture() {
        // One online ethernet interface at index 2, and a default-index source that also returns
        // 2, so eth0 is the default link.
        net::LinkInfo eth0;
        eth0.name = "eth0";
        eth0.kind = "ethernet";
        eth0.index = 2;
        eth0.online = true;
        StateSources sources{engines.starter(),
                             net::Links::Source{[eth0] { return net::Discovered{{"eth0", eth0}}; },
                                                [] { return std::optional<uint32_t>(2); }}};
        // false is the start-on-login flag; the first test passes true and reads it back from
        // start_on_login().
        state = std::make_unique<AppState>(rt.executor(), dir.path(), false, std::move(sources));
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        // The tests use the returned value at once, so this hands back the coroutine's own result
        // to the calling thread.
        return qmtest::run(rt, std::move(work));
    }
    // Returns the scripted engines' control block. Tests set fail, gates, delays and flags on it,
    // and read counters such as starts, stops_done and alive.
    auto& c() { return *engines.control; }

    fs::path settings_file() const { return dir / "settings.json"; }
    // The saved `on`, or none when the file is not there.
    std::optional<bool> saved_on() const {
        // Tests delete the file to see whether a later call writes it again, so a missing file is
        // kept apart from a saved false.
        if (!fs::exists(settings_file())) return std::nullopt;
        return Settings::load(settings_file()).on;
    }
    void save_on(bool on) {
        // Goes through update_settings, which rewrites settings.json, so the value is on disk
        // before the call under test.
        state->update_settings([on](Settings& s) { s.on = on; });
    }
    void fill_flow_counts() {
        // Puts one entry and a timestamp in the counters, so a later check can tell whether both
        // were reset.
        state->with_flow_counts([](FlowCounts& f) {
            f.counts[7].rx = 100;
            f.taken_at = std::chrono::steady_clock::now();
        });
    }
    bool flow_counts_empty() {
        // Counts as empty only when there are no entries and taken_at is unset; clearing just one
        // of them fails the check.
        return state->with_flow_counts([](FlowCounts& f) { return f.counts.empty() && !f.taken_at; });
    }
    // Starts a task on the run time; the handle tells when it has ended.
    rt::TaskHandle spawn(asio::awaitable<void> work) { return rt::spawn(rt.executor(), std::move(work)); }
    // Polls the condition for up to the limit.
    template <class F>
    bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            // Returns false instead of hanging, so the caller's ASSERT fails the test; otherwise
            // it polls every 5 ms.
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// A spawned task cannot hand back its result, so this coroutine checks for success inside the
// task.
asio::awaitable<void> turn_on_expecting_success(AppState& state) {
    auto r = co_await state.turn_on();
    EXPECT_TRUE(r.ok());
}

// settings.json stores weight 0 for eth0, yet the router reports 1 while its policy still equals
// settings().policy(). So the clamp to 1 happens when the policy is built, and Settings keeps the
// 0.
TEST(AppStateNew, ReadsFilesDiscoversAndBuildsThePolicy) {
    qmtest::TempDir dir;
    dir.write("settings.json",
              R"({"on":true,"links":{"eth0":{"enabled":false,"weight":0}},"sticky":true,"dns":["9.9.9.9"]})");
    Usage today{LocalDate::today(), 1234};
    today.save(dir / "usage.json");
    rt::Runtime rt(2);
    int discoveries = 0;
    // No engine starter is given and the default-index source returns none; the counter shows the
    // constructor runs discovery exactly once.
    AppState state(rt.executor(), dir.path(), true,
                   StateSources{{}, net::Links::Source{[&] {
                                                           ++discoveries;
                                                           return net::Discovered{{"eth0", net::LinkInfo{}}};
                                                       },
                                                       [] { return std::nullopt; }}});
    EXPECT_EQ(state.settings_path(), dir / "settings.json");
    EXPECT_EQ(state.usage_path(), dir / "usage.json");
    EXPECT_TRUE(state.settings().on);
    EXPECT_TRUE(state.settings().sticky);
    EXPECT_EQ(state.router()->policy(), state.settings().policy());
    EXPECT_EQ(state.router()->policy().links.at("eth0").weight, 1u);  // clamped for routing
    EXPECT_EQ(discoveries, 1);
    EXPECT_EQ(state.links()->all().size(), 1u);
    // The usage record saved for today is loaded unchanged.
    EXPECT_EQ(state.with_usage([](const Usage& u) { return u; }), today);
    EXPECT_TRUE(state.start_on_login());
    EXPECT_FALSE(state.is_on());
    EXPECT_FALSE(state.busy());
    EXPECT_FALSE(state.error());
}

TEST(AppStateTurnOn, StartsPublishesTheFlowTableAndSavesOn) {
    Fixture f;
    // An IPv6 DNS server is set first, to show turn_on passes the settings' DNS list to the
    // engine.
    f.state->update_settings([](Settings& s) { s.dns = {*parse_ip("2001:db8::53")}; });
    auto r = f.run(f.state->turn_on());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(f.state->is_on());
    // The state publishes the same flow table the engine was last given.
    EXPECT_EQ(f.state->flows(), f.c().last_flows);
    EXPECT_FALSE(f.state->busy());
    EXPECT_EQ(f.saved_on(), true);
    EXPECT_EQ(f.c().last_dns, std::vector<IpAddr>{*parse_ip("2001:db8::53")});

    // Already on: nothing starts and nothing is written.
    fs::remove(f.settings_file());
    EXPECT_TRUE(f.run(f.state->turn_on()).ok());
    EXPECT_EQ(f.c().starts.load(), 1);
    EXPECT_FALSE(fs::exists(f.settings_file()));
}

TEST(AppStateTurnOn, FailureKeepsTheCauseAndLeavesOnAsSaved) {
    // Runs with on saved as false and then as true; a failed start must leave either value as it
    // was.
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved);
        Fixture f;
        f.save_on(saved);
        f.c().fail = Error(ErrorKind::PermissionDenied, "adding a route failed: Operation not permitted (os error 1)");
        auto r = f.run(f.state->turn_on());
        ASSERT_FALSE(r.ok());
        // The engine's message gets the "Couldn't turn on: " prefix and keeps its error kind. The
        // same text becomes error(), and exactly one ERROR record is logged.
        const std::string text = "Couldn't turn on: adding a route failed: Operation not permitted (os error 1)";
        EXPECT_EQ(r.error().text, text);
        EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
        EXPECT_EQ(f.state->error(), text);
        EXPECT_EQ(f.saved_on(), saved);
        EXPECT_FALSE(f.state->busy());
        EXPECT_FALSE(f.state->is_on());
        EXPECT_FALSE(f.state->flows());
        EXPECT_EQ(f.records.take(), std::vector<std::string>{
                                         "ERROR quillmarrow_lib::app::state could not start the engine: adding a route "
                                         "failed: Operation not permitted (os error 1)"});
    }
}

TEST(AppStateTurnOn, ErrorIsClearedOnlyByASuccessfulStart) {
    Fixture f;
    f.c().fail = Error(ErrorKind::Other, "no adapter");
    EXPECT_FALSE(f.run(f.state->turn_on()).ok());
    // A turn_off after a failure leaves the error; only a successful turn_on clears it, and the
    // turn_off after that does not bring it back.
    f.run(f.state->turn_off(true));
    EXPECT_EQ(f.state->error(), "Couldn't turn on: no adapter");

    f.c().fail.reset();
    EXPECT_TRUE(f.run(f.state->turn_on()).ok());
    EXPECT_FALSE(f.state->error());
    f.run(f.state->turn_off(true));
    EXPECT_FALSE(f.state->error());
}

TEST(AppStateTurnOn, ConcurrentCallsStartOneEngine) {
    Fixture f;
    // The 100 ms start_delay makes the two starts overlap. Both report success, but starts and
    // alive stay at 1, so the second call never starts an engine of its own.
    f.c().start_delay = 100ms;
    auto a = f.spawn(turn_on_expecting_success(*f.state));
    auto b = f.spawn(turn_on_expecting_success(*f.state));
    ASSERT_TRUE(f.eventually([&] { return a.is_finished() && b.is_finished(); }));
    EXPECT_EQ(f.c().starts.load(), 1);
    EXPECT_EQ(f.c().alive.load(), 1);
    EXPECT_TRUE(f.state->is_on());
}

TEST(AppStateTurnOn, BusyWhileStartingAndTheLivenessCheckSkips) {
    Fixture f;
    // The gate holds the engine's start until notify_one, so the state can be seen while busy and
    // not yet on.
    f.c().start_gate = std::make_shared<rt::Notify>();
    auto starting = f.spawn(turn_on_expecting_success(*f.state));
    ASSERT_TRUE(f.eventually([&] { return f.c().starts.load() == 1; }));
    EXPECT_TRUE(f.state->busy());
    EXPECT_FALSE(f.state->is_on());
    // The check only tries the engine lock: it returns while the start holds it.
    f.run(rt::with_timeout(1s, f.state->check_engine()));
    EXPECT_TRUE(f.state->busy());
    f.c().start_gate->notify_one();
    ASSERT_TRUE(f.eventually([&] { return starting.is_finished(); }));
    EXPECT_FALSE(f.state->busy());
    EXPECT_TRUE(f.state->is_on());
}

TEST(AppStateTurnOff, PersistAndFlowCountRules) {
    struct Case {
        bool on;
        bool persist;
        bool saved_after;
    };
    // Each case gives whether the engine was on, the persist argument, and the saved on expected
    // after turn_off. Only persist=true writes on as false. The flow counts are cleared whether or
    // not it was on, and a stop runs only when it was on.
    for (auto c : {Case{true, true, false}, Case{true, false, true}, Case{false, true, false}, Case{false, false, true}}) {
        SCOPED_TRACE(::testing::Message() << "on " << c.on << " persist " << c.persist);
        Fixture f;
        if (c.on) {
            ASSERT_TRUE(f.run(f.state->turn_on()).ok());
        }
        f.save_on(true);
        f.fill_flow_counts();
        f.run(f.state->turn_off(c.persist));
        EXPECT_EQ(f.saved_on(), c.saved_after);
        EXPECT_TRUE(f.flow_counts_empty());
        EXPECT_FALSE(f.state->is_on());
        EXPECT_FALSE(f.state->busy());
        EXPECT_EQ(f.c().stops_done.load(), c.on ? 1 : 0);
        EXPECT_EQ(f.c().alive.load(), 0);
    }
}

TEST(AppStateTurnOff, OffAtOnceWhileTheStopRuns) {
    Fixture f;
    ASSERT_TRUE(f.run(f.state->turn_on()).ok());
    // The stop gate holds the engine's stop. is_on and flows already read off once the stop
    // begins, while busy stays true until the stop ends.
    f.c().stop_gate = std::make_shared<rt::Notify>();
    auto stopping = f.spawn(f.state->turn_off(false));
    ASSERT_TRUE(f.eventually([&] { return f.c().stops_begun.load() == 1; }));
    EXPECT_FALSE(f.state->is_on());
    EXPECT_FALSE(f.state->flows());
    EXPECT_TRUE(f.state->busy());
    f.c().stop_gate->notify_one();
    ASSERT_TRUE(f.eventually([&] { return stopping.is_finished(); }));
    EXPECT_FALSE(f.state->busy());
    EXPECT_EQ(f.c().stops_done.load(), 1);
}

TEST(AppStateTurnOff, AStopThatNeverEndsIsAbandonedAfterFiveSeconds) {
    Fixture f;
    ASSERT_TRUE(f.run(f.state->turn_on()).ok());
    // stop_hangs makes the stop never end. turn_off gives up after five seconds (the test allows
    // up to 7 s), logs a WARN, and still saves off and clears the flow counts.
    f.c().stop_hangs = true;
    f.save_on(true);
    f.fill_flow_counts();
    auto began = std::chrono::steady_clock::now();
    f.run(f.state->turn_off(true));
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7s);
    EXPECT_FALSE(f.state->is_on());
    EXPECT_FALSE(f.state->busy());
    EXPECT_EQ(f.saved_on(), false);
    EXPECT_TRUE(f.flow_counts_empty());
    auto lines = f.records.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN quillmarrow_lib::app::state the engine took too long to stop"),
              lines.end());
    // What was left of the engine is released, and a new one can start.
    EXPECT_TRUE(f.eventually([&] { return f.c().alive.load() == 0; }));
    f.c().stop_hangs = false;
    EXPECT_TRUE(f.run(f.state->turn_on()).ok());
    EXPECT_EQ(f.c().starts.load(), 2);
    EXPECT_TRUE(f.state->is_on());
}

TEST(AppStateRestart, OnlyWhileOnAndKeepsOnSaved) {
    Fixture f;
    // Restart while off does nothing: it succeeds, starts no engine and writes no file.
    EXPECT_TRUE(f.run(f.state->restart()).ok());
    EXPECT_EQ(f.c().starts.load(), 0);
    EXPECT_FALSE(fs::exists(f.settings_file()));

    ASSERT_TRUE(f.run(f.state->turn_on()).ok());
    // While on, restart stops once and starts again, which makes starts 2, and saved on stays
    // true.
    EXPECT_TRUE(f.run(f.state->restart()).ok());
    EXPECT_EQ(f.c().starts.load(), 2);
    EXPECT_EQ(f.c().stops_done.load(), 1);
    EXPECT_TRUE(f.state->is_on());
    EXPECT_EQ(f.saved_on(), true);

    f.c().fail = Error(ErrorKind::Other, "the adapter is gone");
    // A failed restart reports like turn_on and leaves the state off, but saved on stays true.
    auto r = f.run(f.state->restart());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Couldn't turn on: the adapter is gone");
    EXPECT_EQ(f.state->error(), "Couldn't turn on: the adapter is gone");
    EXPECT_FALSE(f.state->is_on());
    EXPECT_EQ(f.saved_on(), true);
}

TEST(AppStateCheckEngine, AnEngineThatEndedIsTurnedOffWithoutSavingOff) {
    Fixture f;
    ASSERT_TRUE(f.run(f.state->turn_on()).ok());
    f.fill_flow_counts();

    // While the engine is alive the check changes nothing.
    f.run(f.state->check_engine());  // alive: nothing happens
    EXPECT_TRUE(f.state->is_on());
    EXPECT_FALSE(f.state->error());

    // The first take drops earlier records. before is taken after finished is set, so the last
    // comparison would only differ by records check_engine itself writes.
    f.records.take();
    f.c().finished = true;
    auto before = f.records.take().size();
    // An engine that has ended is stopped and the state goes off with a fixed error text. Saved on
    // stays true, the flow counts are cleared and nothing is logged.
    f.run(f.state->check_engine());
    EXPECT_FALSE(f.state->is_on());
    EXPECT_EQ(f.state->error(), "QuillMarrow stopped unexpectedly");
    EXPECT_EQ(f.saved_on(), true);
    EXPECT_EQ(f.c().stops_done.load(), 1);
    EXPECT_TRUE(f.flow_counts_empty());
    EXPECT_EQ(f.records.take().size(), before);  // no record of its own

    // Once off, another check does not stop again.
    f.run(f.state->check_engine());  // off: nothing more happens
    EXPECT_EQ(f.c().stops_done.load(), 1);
}

TEST(AppStateSettings, UpdateRewritesTheFileAndThePolicy) {
    Fixture f;
    // The update rewrites settings.json to match settings() and rebuilds the router policy: sticky
    // carries over, and weight 0 is stored but routed as 1.
    f.state->update_settings([](Settings& s) {
        s.links["eth0"].weight = 0;
        s.sticky = true;
    });
    auto saved = Settings::load(f.settings_file());
    EXPECT_EQ(saved, f.state->settings());
    EXPECT_EQ(saved.links.at("eth0").weight, 0u);
    EXPECT_TRUE(f.state->router()->policy().sticky);
    EXPECT_EQ(f.state->router()->policy().links.at("eth0").weight, 1u);
}

TEST(AppStateUsage, SaveWritesTheRecord) {
    Fixture f;
    f.state->with_usage([](Usage& u) { u.count(4242); });
    // save_usage writes the counted bytes to usage.json in the state folder.
    f.state->save_usage();
    EXPECT_EQ(Usage::load(f.dir / "usage.json").bytes, 4242u);
}

}  // namespace
