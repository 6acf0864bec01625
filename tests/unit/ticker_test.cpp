// The publisher and the ticker task, against a recording stand-in of the
// shell: the tray follows every change once, the page gets "status" events
// only while the popup is shown, the first tick comes at once, and ticks
// missed during a stall run back to back, each with its own bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/publish.hpp"
#include "app/status.hpp"
#include "app/ticker.hpp"
#include "common/json.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "support/desktop.hpp"
#include "support/log_records.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using namespace std::chrono_literals;
using qmtest::Desktop;
using qmtest::RecordingHandle;
using Calls = std::vector<RecordingHandle::Call>;
using Texts = std::vector<std::string>;

const Texts kTrayOff = {"icon main off", "tooltip main QuillMarrow — off", "menu toggle Turn on"};
const Texts kTrayOnTwo = {"icon main on", "tooltip main QuillMarrow — combining 2 networks", "menu toggle Turn off"};

// Every publish asks once whether the popup is shown.
size_t publishes(const Calls& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.text == "visible popup"; });
}
std::vector<RecordingHandle::Clock::time_point> publish_times(const Calls& calls) {
    std::vector<RecordingHandle::Clock::time_point> out;
    for (const auto& c : calls) {
        if (c.text == "visible popup") out.push_back(c.at);
    }
    return out;
}
bool at_least(const RecordingHandle& handle, size_t n, std::chrono::milliseconds limit = 5s) {
    return handle.wait_for([n](const Calls& calls) { return publishes(calls) >= n; }, limit);
}
Texts tray_calls(const Texts& texts) {
    Texts out;
    for (const auto& t : texts) {
        if (t.starts_with("icon ") || t.starts_with("tooltip ") || t.starts_with("menu ")) out.push_back(t);
    }
    return out;
}

TEST(Publish, ShowsTheStatusOnTheTrayAndToAVisiblePopup) {
    Desktop d;
    ticker::publish(*d.handle);
    auto texts = d.handle->take();
    auto expected_payload = compact(status::to_json(status::build(*d.state)));
    Texts want = kTrayOff;
    want.push_back("visible popup");
    want.push_back("emit popup status " + expected_payload);
    EXPECT_EQ(texts, want);
    EXPECT_EQ(Json::parse(expected_payload)["version"], "1.2.0");
}

TEST(Publish, AHiddenPopupGetsNoEventWhileTheTrayFollows) {
    Desktop d;
    d.handle->popup_visible = false;
    ticker::publish(*d.handle);
    EXPECT_EQ(d.handle->take(), (Texts{kTrayOff[0], kTrayOff[1], kTrayOff[2], "visible popup"}));

    ASSERT_TRUE(d.run(d.state->turn_on()).ok());
    ticker::publish(*d.handle);
    EXPECT_EQ(d.handle->take(), (Texts{kTrayOnTwo[0], kTrayOnTwo[1], kTrayOnTwo[2], "visible popup"}));
}

TEST(Publish, ATrayFailureIsLoggedAndPublishingGoesOn) {
    Desktop d;
    qmtest::LogRecords records(log::Level::Trace, "quillmarrow_lib::app::ticker");
    d.handle->fail("icon", Error(ErrorKind::Other, "no status notifier host"));
    d.handle->fail("emit", Error(ErrorKind::NotFound, "the page is not loaded"));
    ticker::publish(*d.handle);
    EXPECT_EQ(records.take(), (Texts{"WARN could not update the tray icon: no status notifier host"}));
    EXPECT_EQ(d.handle->status_events().size(), 1u) << "the event is sent all the same";

    // The next publish tries the tray again.
    d.handle->fail("icon", std::nullopt);
    d.handle->take();
    ticker::publish(*d.handle);
    EXPECT_EQ(tray_calls(d.handle->take()), kTrayOff);
    EXPECT_TRUE(records.take().empty()) << "a failed event is not logged";
}

TEST(Ticker, SpawnPublishesAtOnce) {
    // Offline interfaces: the health task that starts with the ticker probes
    // nothing. One worker: both tasks are still running when the test ends.
    Desktop d({{"eth0", qmtest::interface_info(2, "Wired", false)}}, 1);
    auto started = RecordingHandle::Clock::now();
    ticker::spawn(*d.handle);
    ASSERT_TRUE(at_least(*d.handle, 1, 5s));
    // A first publish that waited for the grid would come a whole period
    // late at the least; the rest of the period is room for a busy machine.
    EXPECT_LT(publish_times(d.handle->calls()).front() - started, ticker::kPeriod);
    EXPECT_EQ(d.handle->status_events().size(), 1u);
    EXPECT_EQ(tray_calls(d.handle->texts()), kTrayOff);
}

TEST(Ticker, TheTrayChangesOnlyWithTheStateAndAHiddenPopupGetsNoEvents) {
    Desktop d;
    d.handle->popup_visible = false;
    auto ticker = rt::spawn(d.rt.executor(), ticker::run(d.handle, 50ms));
    ASSERT_TRUE(at_least(*d.handle, 3));
    EXPECT_EQ(tray_calls(d.handle->texts()), kTrayOff) << "three ticks, one change";

    ASSERT_TRUE(d.run(d.state->turn_on()).ok());
    auto seen = publishes(d.handle->calls());
    ASSERT_TRUE(at_least(*d.handle, seen + 3));
    Texts want = kTrayOff;
    want.insert(want.end(), kTrayOnTwo.begin(), kTrayOnTwo.end());
    EXPECT_EQ(tray_calls(d.handle->texts()), want);
    EXPECT_TRUE(d.handle->status_events().empty());

    // Shown again: every tick sends the status.
    d.handle->popup_visible = true;
    seen = publishes(d.handle->calls());
    ASSERT_TRUE(at_least(*d.handle, seen + 2));
    auto events = d.handle->status_events();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(Json::parse(events.back())["on"], true);
    ticker.abort();
    d.run(ticker.join());
}

TEST(Ticker, MissedTicksRunBackToBackAfterAStall) {
    constexpr auto kPeriod = 100ms;
    constexpr auto kStall = 800ms;
    Desktop d;
    ASSERT_TRUE(d.run(d.state->turn_on()).ok());
    auto ticker = rt::spawn(d.rt.executor(), ticker::run(d.handle, kPeriod));
    ASSERT_TRUE(at_least(*d.handle, 2));

    // The engine's tasks end and its stop hangs: the next tick's liveness
    // check turns off and waits for the stop.
    auto gate = std::make_shared<rt::Notify>();
    d.engine().stop_gate = gate;
    d.engine().finished = true;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (d.engine().stops_begun.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(d.engine().stops_begun.load(), 1);
    auto before = publishes(d.handle->calls());
    std::this_thread::sleep_for(kStall);
    EXPECT_EQ(publishes(d.handle->calls()), before) << "the tick waits for the stop";

    auto released = RecordingHandle::Clock::now();
    gate->notify_one();
    // The stalled tick and the seven or eight it delayed.
    ASSERT_TRUE(at_least(*d.handle, before + 8));
    ticker.abort();
    d.run(ticker.join());

    auto times = publish_times(d.handle->calls());
    // Spaced a period apart, or skipped to the grid, no more than five of
    // them would fall in four periods; the window leaves a busy machine
    // room to run the seven it owes late.
    auto quick = std::count_if(times.begin(), times.end(),
                               [&](auto at) { return at >= released && at < released + 4 * kPeriod; });
    EXPECT_GE(quick, 7) << "missed ticks fire back to back, none skipped";

    // Each tick did its own bookkeeping: one re-discovery every third tick,
    // on top of the one at creation (a tick cut short may have done its own).
    const auto ticks = static_cast<int>(times.size());
    EXPECT_GE(d.discoveries.load(), 1 + ticks / 3);
    EXPECT_LE(d.discoveries.load(), 1 + (ticks + 1) / 3);

    auto last = Json::parse(d.handle->status_events().back());
    EXPECT_EQ(last["on"], false);
    EXPECT_EQ(last["error"], "QuillMarrow stopped unexpectedly");
    EXPECT_EQ(d.engine().stops_done.load(), 1);
}

}  // namespace
