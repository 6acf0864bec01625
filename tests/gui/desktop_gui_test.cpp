// The desktop as it runs, in process: the real dispatcher, ticker, tray and
// hooks over an application state with scripted engines (no adapter, no
// routes), the real popup page, and a stand-in tray host on the private
// session bus.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <webkit2/webkit2.h>

#include "app/popup_window.hpp"
#include "app/status.hpp"
#include "app/ticker.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_state.hpp"
#include "gui/gui.hpp"
#include "gui/tray_host.hpp"
#include "run/invoke.hpp"
#include "run/run.hpp"
#include "support/desktop.hpp"

namespace {

using namespace qmtest::gui;
using qm::Json;

class DesktopGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = new qmtest::TrayHost([](const std::function<bool()>& done, std::chrono::milliseconds limit) {
            return pump_until(done, limit);
        });
        ASSERT_TRUE(host_->ready());
        desktop_ = new qmtest::Desktop();
        auto built = qmtest::gui::program_shell(*desktop_, [](qm::shell::ShellConfig& config) {
            config.on_exit = [](qm::shell::GtkShell& shell) { qm::run::on_exit(shell); };
            config.icon_folder = desktop_->dir.path() / "icons";
        });
        ASSERT_TRUE(built) << built.error().text;
        shell_ = new std::shared_ptr<qm::shell::GtkShell>(std::move(built).value());
        ASSERT_TRUE(qm::app::tray::create(shell(), shell()));
        qm::app::ticker::spawn(shell());
        ASSERT_TRUE(host_->wait_for_item(10s));
    }

    static qm::shell::GtkShell& shell() { return **shell_; }
    static GtkWindow* popup() { return shell().find_window("popup")->gtk(); }
    static Json menu_labels() {
        Json out = Json::array();
        for (const auto& item : host_->menu()) out.push_back(item["type"] == "separator" ? Json("-") : item["label"]);
        return out;
    }
    static void show() {
        qm::app::popup::show(shell());
        ASSERT_TRUE(wait_for_page(shell()));
        ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(popup())); }));
    }
    static void hide() {
        qm::app::popup::hide(shell());
        ASSERT_TRUE(pump_until([] { return !gtk_widget_get_visible(GTK_WIDGET(popup())); }));
    }

    static inline qmtest::TrayHost* host_ = nullptr;
    static inline qmtest::Desktop* desktop_ = nullptr;
    static inline std::shared_ptr<qm::shell::GtkShell>* shell_ = nullptr;
};

TEST_F(DesktopGui, GetStatusRoundTripsThroughThePage) {
    show();
    auto status = run_js(shell(), "return await window.__quillmarrow.invoke('get_status', { ignored: 1 });");
    EXPECT_EQ(status["version"], "1.2.0");
    EXPECT_EQ(status["on"], false);
    ASSERT_EQ(status["links"].size(), 2u);
    EXPECT_EQ(status["links"][0]["id"], "eth0");
    // The same record the state builds, key for key.
    auto direct = qm::app::status::to_json(qm::app::status::build(*desktop_->state));
    for (const auto& [key, value] : direct.items()) EXPECT_TRUE(status.contains(key)) << key;
}

TEST_F(DesktopGui, StatusEventsArriveOnlyWhileThePopupIsVisible) {
    show();
    run_js(shell(), R"(
        window.events = 0;
        await window.__quillmarrow.listen('status', () => { window.events += 1; });
        return null;)");
    ASSERT_TRUE(pump_until([] { return run_js(shell(), "return window.events;").get<int>() >= 2; }, 5s));
    hide();
    // An event already on its way may still land, later on a busy machine:
    // a second gives it time (the hidden popup is sent no new ones).
    pump_for(1000ms);
    int hidden = run_js(shell(), "return window.events;").get<int>();
    pump_for(2500ms);
    EXPECT_EQ(run_js(shell(), "return window.events;").get<int>(), hidden);
    show();
    ASSERT_TRUE(pump_until([&] { return run_js(shell(), "return window.events;").get<int>() > hidden; }, 5s));
}

TEST_F(DesktopGui, ARealClickOnTheSwitchTurnsOnAndTheTrayFollows) {
    show();
    EXPECT_EQ(menu_labels(), Json::parse(R"(["Open QuillMarrow","Turn on","-","Quit"])"));
    gtk_window_present(popup());
    auto frame = x_frame(shell());
    auto box = run_js(shell(), R"(
        const r = document.querySelector('[role=switch]').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2, window.devicePixelRatio];)");
    int x = frame.x + static_cast<int>(box[0].get<double>() * box[2].get<double>());
    int y = frame.y + static_cast<int>(box[1].get<double>() * box[2].get<double>());
    sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    ASSERT_TRUE(pump_until([] { return desktop_->state->is_on(); }));
    EXPECT_EQ(desktop_->engine().starts.load(), 1);
    ASSERT_TRUE(pump_until([] { return menu_labels()[1] == "Turn off"; }));
    EXPECT_EQ(host_->item_property("IconName"), "quillmarrow-tray-on");
    ASSERT_TRUE(pump_until(
        [] { return run_js(shell(), "return document.querySelector('[role=switch]').getAttribute('aria-checked');") == "true"; }));

    // The tray's own switch turns it off again.
    ASSERT_TRUE(host_->click("Turn off"));
    ASSERT_TRUE(pump_until([] { return !desktop_->state->is_on(); }));
    ASSERT_TRUE(pump_until([] { return menu_labels()[1] == "Turn on"; }));
    EXPECT_EQ(host_->item_property("IconName"), "quillmarrow-tray-off");
}

TEST_F(DesktopGui, OpenShowsThePopupAndClosingOnlyHidesIt) {
    show();
    gtk_window_close(popup());
    ASSERT_TRUE(pump_until([] { return !gtk_widget_get_visible(GTK_WIDGET(popup())); }));
    ASSERT_TRUE(host_->click("Open QuillMarrow"));
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_visible(GTK_WIDGET(popup())); }));
}

// A reply the test only needs to see answered.
struct NotedReply : qm::shell::Reply {
    std::atomic<bool> answered{false};
    void resolve(std::string) override { answered = true; }
    void reject(std::string) override { answered = true; }
};

TEST_F(DesktopGui, LinkSwitchesWhileAWorkerUpdatesTheTrayNeverFreezeTheLoop) {
    // A freeze leaves nothing to wait for: end the whole process instead of
    // hanging the run.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(100ms);
        if (!finished) {
            std::fprintf(stderr, "the main loop froze: a link switch and a worker's tray update wait on each other\n");
            std::_Exit(3);
        }
    });

    // A worker keeps changing the tray, as the ticker does when the number
    // of usable networks changes, while the page switches a link on the
    // main loop through the real dispatcher and command body.
    std::atomic<bool> stop{false}, worker_done{false};
    std::thread worker([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            (void)qm::app::tray::set_active(shell(), true,
                                            i % 2 ? "QuillMarrow — combining 2 networks" : "QuillMarrow — on, 1 network");
            std::this_thread::sleep_for(200us);
        }
        worker_done = true;
    });
    auto switch_link = [](bool enabled) {
        auto reply = std::make_shared<NotedReply>();
        qm::shell::Call call{"set_link_enabled", Json{{"id", "wlan0"}, {"enabled", enabled}}, "popup", reply};
        EXPECT_TRUE(qm::run::invoke_handler(shell(), call));
        EXPECT_TRUE(reply->answered);
    };
    for (int round = 0; round < 25; ++round) {
        switch_link(false);
        switch_link(true);
        pump_for(10ms);
    }
    stop = true;
    EXPECT_TRUE(pump_until([&] { return worker_done.load(); }));
    worker.join();

    // The newest state wins: the main loop's publish of the real state (off)
    // is not overwritten by a worker's older update still queued.
    // Half a second for an older update to land, then waited for rather
    // than looked at once, as a busy machine can be slower: a state that an
    // older update overwrote stays wrong.
    switch_link(true);
    pump_for(500ms);
    EXPECT_TRUE(pump_until([&] {
        return menu_labels()[1] == "Turn on" && host_->item_property("IconName") == "quillmarrow-tray-off";
    }));
    EXPECT_EQ(menu_labels()[1], "Turn on");
    EXPECT_EQ(host_->item_property("IconName"), "quillmarrow-tray-off");
    finished = true;
    watchdog.join();
}

// Not a test: scripts/screenshot.sh runs it to picture the popup, on with
// two networks, into the file QM_SCREENSHOT names.
TEST_F(DesktopGui, DISABLED_TakeScreenshot) {
    const char* out = std::getenv("QM_SCREENSHOT");
    ASSERT_NE(out, nullptr);
    show();
    run_js(shell(), "await window.__quillmarrow.invoke('set_enabled', { enabled: true }); return null;");
    ASSERT_TRUE(pump_until([] { return desktop_->state->is_on(); }));
    pump_for(2500ms);  // a few ticks, and the ring's transitions settle
    EXPECT_EQ(sh("import -window " + x_window_id(shell()) + " '" + std::string(out) + "' && echo ok"), "ok\n");
}

// Last: it ends the loop.
TEST_F(DesktopGui, QuitEndsTheLoopWithZeroAfterTurningOff) {
    ASSERT_TRUE(qmtest::run(desktop_->rt, desktop_->state->turn_on()));
    ASSERT_TRUE(desktop_->state->is_on());
    int stops = desktop_->engine().stops_done.load();
    g_idle_add(
        [](gpointer) -> gboolean {
            EXPECT_TRUE(host_->click("Quit"));
            return G_SOURCE_REMOVE;
        },
        nullptr);
    int code = shell().run();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(desktop_->state->is_on());
    EXPECT_EQ(desktop_->engine().stops_done.load(), stops + 1);
    // `on` stays saved as it was, so the next start turns on again.
    EXPECT_TRUE(desktop_->state->settings().on);
    EXPECT_TRUE(std::filesystem::exists(desktop_->state->usage_path()));
    // Calls from other threads no longer wait for a loop that is gone.
    std::thread([] {
        EXPECT_FALSE(shell().window_visible("popup"));
        EXPECT_FALSE(shell().set_tray_icon("main", qm::app::TrayIcon::On));
    }).join();
}

}  // namespace
