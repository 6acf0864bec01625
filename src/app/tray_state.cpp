#include "app/tray_state.hpp"

namespace qm::app::tray {

Status set_active(AppHandle& handle, bool active, std::string_view tooltip) {
    auto& tray = handle.state<TrayState>();
    std::lock_guard lock(tray.mutex);
    if (tray.last && tray.last->active == active && tray.last->tooltip == tooltip) return {};

    // Without a tray icon only the menu text follows; that is no error.
    if (handle.has_tray(kTrayId)) {
        if (auto r = handle.set_tray_icon(kTrayId, active ? TrayIcon::On : TrayIcon::Off); !r) return r;
        if (auto r = handle.set_tray_tooltip(kTrayId, tooltip); !r) return r;
    }
    if (auto r = handle.set_menu_item_text(tray.toggle_item, active ? kTurnOffText : kTurnOnText); !r) return r;

    tray.last = TrayState::Applied{active, std::string(tooltip)};
    return {};
}

}  // namespace qm::app::tray
