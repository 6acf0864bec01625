// The publisher: a fresh status for the tray (icon, tooltip and menu text,
// applied only when they change) and, while the popup is shown, for the page
// as the event "status". It runs after every tick and after every command
// that changed the state, on whichever thread that happens.
#pragma once

#include <string_view>

#include "app/handle.hpp"

namespace qm::app::ticker {

inline constexpr std::string_view kStatusEvent = "status";

// Builds the status from the live state and shows it. Cannot fail: a tray
// that cannot be updated is logged and tried again at the next publish, and
// an event that cannot be sent is dropped.
void publish(AppHandle& handle);

}  // namespace qm::app::ticker
