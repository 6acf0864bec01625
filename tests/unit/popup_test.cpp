// Popup placement: the corner arithmetic for every panel layout and scale,
// the choice of monitor, and fit_popup's height limits, through a stand-in
// window that records its calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/placement.hpp"
#include "app/popup_window.hpp"
#include "rt/runtime.hpp"

namespace {

using qm::app::Monitor;
using qm::app::popup::Placement;
using qm::app::popup::Point;

// Builds a Monitor from its scale, its work area as x, y, width and height, and a last value that
// defaults to 0; only the first two parts are read by name in these tests (scale and work_area).
Monitor monitor(double scale, double x, double y, double w, double h, double top = 0) {
    return {scale, {x, y, w, h}, top};
}

// The expected values keep a 12-pixel margin times the scale from the work area's edges. For
// example, the bottom panel gives x = 1920 - 360 - 12 = 1548 and y = 1040 - 533 - 12 = 495. A work
// area that starts below y 0 with no anchor puts the popup at the top instead: 32 + 12 = 44.
TEST(PopupPlacement, CornerForEveryPanelLayoutAndScale) {
    struct Case {
        const char* name;
        Monitor monitor;
        std::optional<Point> anchor;
        double height;
        Placement want;
    };
    // The last two cases show that height and y are each rounded on their own. For 533.4 at scale
    // 2 the height is 1066.8, which gives 1067, and y = 2080 - 1066.8 - 24 = 989.2, which gives
    // 989. So y plus the height need not meet the margin exactly.
    const Case cases[] = {
        {"bottom panel, no anchor", monitor(1, 0, 0, 1920, 1040), std::nullopt, 533, {360, 533, 1548, 495}},
        {"top panel, no anchor", monitor(1, 0, 32, 1920, 1048), std::nullopt, 533, {360, 533, 1548, 44}},
        {"bottom panel at scale 2", monitor(2, 0, 0, 3840, 2080), std::nullopt, 533, {720, 1066, 3096, 990}},
        {"top panel at scale 2", monitor(2, 0, 64, 3840, 2096), std::nullopt, 533, {720, 1066, 3096, 88}},
        {"anchor in a bottom panel keeps the corner", monitor(1, 0, 0, 1920, 1040), Point{1900, 1060}, 533,
         {360, 533, 1548, 495}},
        {"anchor left of the work area", monitor(1, 48, 0, 1872, 1080), Point{20, 540}, 533, {360, 533, 60, 535}},
        {"anchor left of the work area at scale 2", monitor(2, 96, 0, 3744, 2160), Point{40, 1080}, 533,
         {720, 1066, 120, 1070}},
        {"anchor exactly on the left edge keeps x", monitor(1, 48, 0, 1872, 1080), Point{48, 540}, 533,
         {360, 533, 1548, 535}},
        {"anchor above the work area", monitor(1, 0, 32, 1920, 1048), Point{1900, 16}, 533, {360, 533, 1548, 44}},
        {"anchor exactly on the top edge keeps y", monitor(1, 0, 32, 1920, 1048), Point{1900, 32}, 533,
         {360, 533, 1548, 535}},
        {"with an anchor a top panel alone does not move it", monitor(1, 0, 32, 1920, 1048), Point{1900, 600}, 533,
         {360, 533, 1548, 535}},
        {"second monitor to the right", monitor(1, 1920, 0, 2560, 1400), std::nullopt, 400, {360, 400, 4108, 988}},
        {"fractional height rounds half away from zero", monitor(1, 0, 0, 1920, 1040), std::nullopt, 533.5,
         {360, 534, 1548, 495}},
        {"533.4 at scale 2", monitor(2, 0, 0, 3840, 2080), std::nullopt, 533.4, {720, 1067, 3096, 989}},
    };
    for (const auto& c : cases) {
        // Placement is compared whole with ==, and the case name tells which row failed.
        EXPECT_EQ(qm::app::popup::compute(c.monitor, c.anchor, c.height), c.want) << c.name;
    }
}

// choose_monitor takes the anchor's monitor when there is one, else the primary, else nothing.
TEST(PopupPlacement, MonitorAtTheAnchorWinsThenThePrimaryThenNone) {
    auto a = monitor(1, 1920, 0, 1920, 1080);
    auto p = monitor(2, 0, 0, 3840, 2160);
    EXPECT_EQ(qm::app::popup::choose_monitor(a, p)->work_area.x, 1920);
    EXPECT_EQ(qm::app::popup::choose_monitor(std::nullopt, p)->scale, 2);
    EXPECT_FALSE(qm::app::popup::choose_monitor(std::nullopt, std::nullopt));
}

// Both bounds are inclusive, and values between them pass through unchanged, fractions included.
TEST(PopupPlacement, HeightIsHeldWithin100And900) {
    EXPECT_EQ(qm::app::popup::clamp_height(50), 100);
    EXPECT_EQ(qm::app::popup::clamp_height(100), 100);
    EXPECT_EQ(qm::app::popup::clamp_height(533.4), 533.4);
    EXPECT_EQ(qm::app::popup::clamp_height(900), 900);
    EXPECT_EQ(qm::app::popup::clamp_height(1200), 900);
}

// A window on a stand-in desktop of monitors, recording what is done to it.
class FakeWindow : public qm::app::Window {
public:
    // monitor_from_point searches only these, by work area, and returns the first that holds the
    // point.
    std::vector<Monitor> monitors;  // with geometry = work area for the test
    std::optional<Monitor> primary;
    std::vector<std::string> calls;
    bool visible = false;
    // When set, primary_monitor returns this error. The call is still recorded first, so a failed
    // query still shows as "primary".
    std::optional<qm::Error> fail_primary;
    // When set, set_size returns this error before recording anything, so a failed resize leaves
    // no "size" entry.
    std::optional<qm::Error> fail_size;

    bool is_visible() override { return visible; }
    qm::Result<void> show() override {
        calls.push_back("show");
        visible = true;
        return {};
    }
    qm::Result<void> hide() override {
        calls.push_back("hide");
        visible = false;
        return {};
    }
    qm::Result<void> set_focus() override {
        calls.push_back("focus");
        return {};
    }
    qm::Result<void> set_resizable(bool r) override {
        calls.push_back(r ? "resizable" : "fixed");
        return {};
    }
    qm::Result<void> set_size(uint32_t w, uint32_t h) override {
        if (fail_size) return *fail_size;
        calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
        return {};
    }
    qm::Result<void> set_position(int32_t x, int32_t y) override {
        calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
        return {};
    }
    qm::Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
        calls.push_back("monitor at point");
        for (const auto& m : monitors) {
            const auto& r = m.work_area;
            // The ranges are half-open, so x = 1920 falls on the second monitor, not the first.
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return std::optional<Monitor>(m);
        }
        return std::optional<Monitor>();
    }
    qm::Result<std::optional<Monitor>> primary_monitor() override {
        calls.push_back("primary");
        if (fail_primary) return *fail_primary;
        return primary;
    }
};

class FakeApp : public qm::app::AppHandle {
public:
    explicit FakeApp(qm::rt::Runtime& rt) : AppHandle(rt) {}
    std::shared_ptr<FakeWindow> popup = std::make_shared<FakeWindow>();
    bool has_window = true;

    qm::Result<void> emit(std::string_view, std::string_view, std::string) override { return {}; }
    // This reports the popup's visibility whatever label is asked for.
    bool window_visible(std::string_view) override { return popup->visible; }
    bool has_tray(std::string_view) override { return false; }
    qm::Result<void> set_tray_icon(std::string_view, qm::app::TrayIcon) override { return {}; }
    qm::Result<void> set_tray_tooltip(std::string_view, std::string_view) override { return {}; }
    qm::Result<void> set_menu_item_text(std::string_view, std::string_view) override { return {}; }
    // The popup is handed out only for the label "popup" and only while has_window is true.
    // Otherwise this returns null, which the WithoutTheWindow test relies on.
    std::shared_ptr<qm::app::Window> window(std::string_view label) override {
        return has_window && label == "popup" ? popup : nullptr;
    }
    void request_exit(int) override {}
};

class PopupOps : public ::testing::Test {
protected:
    // PopupState must be managed before any test calls popup functions that read app->state. The
    // primary is a copy of the first monitor: 1920x1040 at scale 1.
    PopupOps() {
        app->manage(std::make_shared<qm::app::PopupState>());
        app->popup->monitors = {monitor(1, 0, 0, 1920, 1040), monitor(2, 1920, 0, 3840, 2080)};
        app->popup->primary = app->popup->monitors[0];
    }
    // rt is declared before app, so it is built first; FakeApp's constructor takes it by
    // reference.
    qm::rt::Runtime rt{1};
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(rt);
};

TEST_F(PopupOps, ShowPlacesShowsAndFocusesInThatOrder) {
    qm::app::popup::show(*app);
    // "size 360x533" shows the stored height before any fit_popup is 533, and the position matches
    // the bottom-panel case above.
    EXPECT_EQ(app->popup->calls, (std::vector<std::string>{"primary", "resizable", "size 360x533", "position 1548,495",
                                                            "show", "focus"}));
    // Shown again while visible: placed and focused again.
    app->popup->calls.clear();
    qm::app::popup::show(*app);
    EXPECT_EQ(app->popup->calls.back(), "focus");
    EXPECT_EQ(app->popup->calls.front(), "primary");
}

TEST_F(PopupOps, AnAnchorOnTheSecondMonitorUsesItsWorkAreaAndScale) {
    // 3000,100 lies on the second monitor, x 1920 to 5760. So x = 1920 + 3840 - 720 - 24 = 5016
    // and y = 2080 - 1066 - 24 = 990.
    qm::app::popup::set_anchor(*app, 3000, 100);
    ASSERT_TRUE(qm::app::popup::place(*app, *app->popup));
    // The primary monitor is asked for in every case.
    EXPECT_EQ(app->popup->calls, (std::vector<std::string>{"monitor at point", "primary", "resizable", "size 720x1066",
                                                            "position 5016,990"}));
}

TEST_F(PopupOps, AnAnchorOnNoMonitorFallsBackToThePrimary) {
    // This point lies on no monitor, so the primary is used. The anchor is left of and above its
    // work area at 0,0, so both coordinates become 0 + 12.
    qm::app::popup::set_anchor(*app, -500, -500);
    ASSERT_TRUE(qm::app::popup::place(*app, *app->popup));
    // Above and left of the primary's work area: the window moves to that side.
    EXPECT_EQ(app->popup->calls.back(), "position 12,12");
}

TEST_F(PopupOps, WithoutAnyMonitorNothingChangesAndPlacingSucceeds) {
    // With no primary and no anchor, only the primary query is made: no resize, size or position
    // follows.
    app->popup->primary.reset();
    ASSERT_TRUE(qm::app::popup::place(*app, *app->popup));
    EXPECT_EQ(app->popup->calls, (std::vector<std::string>{"primary"}));
}

TEST_F(PopupOps, FitPopupStoresTheHeldHeightAndPlacesWhileHidden) {
    // 50 is held to 100, and since the popup is hidden only placement happens: y = 1040 - 100 - 12
    // = 928.
    ASSERT_TRUE(qm::app::popup::fit_popup(*app, 50));
    EXPECT_EQ(app->state<qm::app::PopupState>().height(), 100);
    EXPECT_EQ(app->popup->calls.back(), "position 1548,928");
    EXPECT_FALSE(app->popup->visible);

    ASSERT_TRUE(qm::app::popup::fit_popup(*app, 533.4));
    EXPECT_EQ(app->state<qm::app::PopupState>().height(), 533.4);

    // The resize now fails, yet fit_popup has already stored the held height 900 before the error
    // returns.
    app->popup->fail_size = qm::Error(qm::ErrorKind::Other, "the window is gone");
    auto failed = qm::app::popup::fit_popup(*app, 1200);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "the window is gone");
    // The height keeps the new value all the same.
    EXPECT_EQ(app->state<qm::app::PopupState>().height(), 900);
}

TEST_F(PopupOps, AFailedQueryEndsPlacingButShowStillShows) {
    app->popup->fail_primary = qm::Error(qm::ErrorKind::Other, "no display");
    // place passes the query's error back to its caller.
    auto placed = qm::app::popup::place(*app, *app->popup);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text, "no display");
    app->popup->calls.clear();
    qm::app::popup::show(*app);
    // After the failed query, show skips resizing and positioning but still shows and focuses.
    EXPECT_EQ(app->popup->calls, (std::vector<std::string>{"primary", "show", "focus"}));
}

TEST_F(PopupOps, WithoutTheWindowEverythingIsANoOp) {
    app->has_window = false;
    qm::app::popup::show(*app);
    qm::app::popup::hide(*app);
    // Without a window, fit_popup succeeds and stores the height, yet calls nothing on the window.
    EXPECT_TRUE(qm::app::popup::fit_popup(*app, 300));
    EXPECT_EQ(app->state<qm::app::PopupState>().height(), 300);
    EXPECT_TRUE(app->popup->calls.empty());
}

}  // namespace
