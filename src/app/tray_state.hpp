// The tray's presentation of the on state: the icon image, the tooltip and
// the text of the on/off menu item. The publisher hands it the on state and
// tooltip after every tick and state change; only a change reaches the shell,
// and a pair counts as applied only once every part of it was.
//
// The shell applies tray changes on its event loop, and the publisher runs
// on run-time workers as well as on that loop (inside the synchronous
// commands). A worker therefore never waits for the loop here: it records
// the pair it wants and leaves the applying to the loop. A lock held while
// waiting for the loop would freeze both for good the moment the loop itself
// publishes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/handle.hpp"
#include "common/error.hpp"

namespace qm::app {

// The texts of the on/off menu item.
inline constexpr std::string_view kTurnOnText = "Turn on";
inline constexpr std::string_view kTurnOffText = "Turn off";

// Registered as managed state when the tray is created, before the icon is.
struct TrayState {
    struct Applied {
        bool active = false;
        std::string tooltip;
        friend bool operator==(const Applied&, const Applied&) = default;
    };

    // The menu item whose text follows the on state.
    std::string toggle_item{kToggleItemId};
    // Guards the fields below; held only to read or store them, never across
    // a shell call. Updates cannot interleave: only the event loop applies.
    std::mutex mutex;
    // The pair last applied completely; none until the first success.
    std::optional<Applied> last;
    // The newest pair asked for; the event loop applies it and nothing older.
    std::optional<Applied> wanted;
    // An apply is queued on the event loop and has not yet read `wanted`.
    bool queued = false;
};

namespace tray {

// Shows the on state and the tooltip: the icon and tooltip of the tray icon
// "main" when the shell has one, then the toggle item's text. Does nothing
// when the same pair was applied last; on an error nothing is recorded, so
// the next call tries again.
//
// On the event loop the pair is applied at once and the shell's error is
// returned. From any other thread the pair is handed to the loop and the
// call returns at once with success; the loop applies the newest pair asked
// for by then (a pair overtaken by a newer one is never shown after it) and
// logs a failure as the publisher would.
Status set_active(AppHandle& handle, bool active, std::string_view tooltip);

}  // namespace tray

}  // namespace qm::app
