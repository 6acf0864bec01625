// The tray follows the on state: icon, tooltip and menu text change only when
// the pair changes, and a pair counts as applied only when all of it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray_state.hpp"
#include "rt/runtime.hpp"
#include "support/recording_handle.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using Texts = std::vector<std::string>;

// Passed to set_active by the test itself; they only have to differ from each other.
const std::string kOff = "QuillMarrow — off";
const std::string kOne = "QuillMarrow — on, 1 network";
const std::string kTwo = "QuillMarrow — combining 2 networks";

struct Tray {
    rt::Runtime rt{1};
    std::shared_ptr<qmtest::RecordingHandle> handle = std::make_shared<qmtest::RecordingHandle>(rt);
    // The TrayState is managed before any call, because set_active keeps the last applied pair
    // there.
    Tray() { handle->manage(std::make_shared<TrayState>()); }
    // Every shell call made by set_active is recorded on the handle and returned by take().
    Status set(bool active, const std::string& tooltip) { return tray::set_active(*handle, active, tooltip); }
    // Empty until a pair has been applied in full.
    std::optional<TrayState::Applied> last() { return handle->state<TrayState>().last; }
};

TEST(TraySetActive, AppliesOnlyChanges) {
    Tray t;
    ASSERT_TRUE(t.set(true, kOne).ok());
    EXPECT_EQ(t.handle->take(), (Texts{"icon main on", "tooltip main " + kOne, "menu toggle Turn off"}));
    EXPECT_EQ(t.last(), (TrayState::Applied{true, kOne}));

    // The same pair again: nothing reaches the shell.
    ASSERT_TRUE(t.set(true, kOne).ok());
    EXPECT_TRUE(t.handle->take().empty());

    // A second usable network changes the tooltip; the rest is set again to
    // the same values.
    ASSERT_TRUE(t.set(true, kTwo).ok());
    EXPECT_EQ(t.handle->take(), (Texts{"icon main on", "tooltip main " + kTwo, "menu toggle Turn off"}));

    ASSERT_TRUE(t.set(false, kOff).ok());
    EXPECT_EQ(t.handle->take(), (Texts{"icon main off", "tooltip main " + kOff, "menu toggle Turn on"}));
    EXPECT_EQ(t.last(), (TrayState::Applied{false, kOff}));
}

// Only the menu text is set, yet the pair still counts as applied.
TEST(TraySetActive, WithoutATrayIconOnlyTheMenuTextFollows) {
    Tray t;
    t.handle->tray_present = false;
    ASSERT_TRUE(t.set(true, kOne).ok());
    EXPECT_EQ(t.handle->take(), (Texts{"menu toggle Turn off"}));
    EXPECT_EQ(t.last(), (TrayState::Applied{true, kOne}));
}

// Each case fails one step. The calls before it and the failing call are recorded, the later ones
// never happen, and last keeps the previous pair.
TEST(TraySetActive, AFailureEndsTheUpdateAndTheNextCallTriesAgain) {
    struct Case {
        const char* failing;
        Texts reached;
    } cases[] = {
        {"icon", {"icon main on"}},
        {"tooltip", {"icon main on", "tooltip main " + kOne}},
        {"menu", {"icon main on", "tooltip main " + kOne, "menu toggle Turn off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        Tray t;
        // Start from an applied off pair, so that the on pair is a change.
        ASSERT_TRUE(t.set(false, kOff).ok());
        t.handle->take();

        t.handle->fail(c.failing, Error(ErrorKind::Other, "the tray is gone"));
        auto r = t.set(true, kOne);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "the tray is gone");
        EXPECT_EQ(t.handle->take(), c.reached);
        EXPECT_EQ(t.last(), (TrayState::Applied{false, kOff})) << "the failed pair is not recorded";

        // Once the failure is cleared, the same pair is applied in full, because the failed
        // attempt was never recorded.
        t.handle->fail(c.failing, std::nullopt);
        ASSERT_TRUE(t.set(true, kOne).ok());
        EXPECT_EQ(t.handle->take(), (Texts{"icon main on", "tooltip main " + kOne, "menu toggle Turn off"}));
    }
}

}  // namespace
