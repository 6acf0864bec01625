// The tray's presentation of the on state: the icon image, the tooltip and
// the text of the on/off menu item. The publisher hands it the on state and
// tooltip after every tick and state change; only a change reaches the shell,
// and a pair counts as applied only once every part of it was.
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
    // Held across the shell calls, so that two updates never interleave.
    std::mutex mutex;
    // The pair last applied completely; none until the first success.
    std::optional<Applied> last;
};

namespace tray {

// Shows the on state and the tooltip: the icon and tooltip of the tray icon
// "main" when the shell has one, then the toggle item's text. Does nothing
// when the same pair was applied last; on an error nothing is recorded, so
// the next call tries again.
Status set_active(AppHandle& handle, bool active, std::string_view tooltip);

}  // namespace tray

}  // namespace qm::app
