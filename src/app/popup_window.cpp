/*
 * Keeps the anchor and the clamped height in PopupState and reads both back in place, so
 * set_anchor alone moves nothing until the next show or fit_popup. show places before showing, so
 * the window appears at its new spot.
 */
#include "app/popup_window.hpp"

namespace qm::app::popup {

void show(AppHandle& app) {
    auto window = app.window(kPopupLabel);
    if (!window) return;
    (void)place(app, *window);
    (void)window->show();
    (void)window->set_focus();
}

void hide(AppHandle& app) {
    if (auto window = app.window(kPopupLabel)) (void)window->hide();
}

void set_anchor(AppHandle& app, double x, double y) { app.state<PopupState>().set_anchor({x, y}); }

Result<void> place(AppHandle& app, Window& window) {
    auto& state = app.state<PopupState>();
    auto anchor = state.anchor();

    std::optional<Monitor> at_anchor;
    if (anchor) {
        auto found = window.monitor_from_point(anchor->x, anchor->y);
        // A failed lookup at the anchor ends place before any window call, leaving the size and
        // position unchanged.
        if (!found) return std::move(found).error();
        at_anchor = *found;
    }
    // Asked in every case, also when the anchor found a monitor.
    auto primary = window.primary_monitor();
    if (!primary) return std::move(primary).error();

    auto monitor = choose_monitor(at_anchor, *primary);
    if (!monitor) return {};

    auto spot = compute(*monitor, anchor, state.height());
    if (auto r = window.set_resizable(true); !r) return r;
    if (auto r = window.set_size(spot.width, spot.height); !r) return r;
    return window.set_position(spot.x, spot.y);
}

Result<void> fit_popup(AppHandle& app, double height) {
    // Stored before the window lookup, so a later place uses it even when no window exists yet.
    app.state<PopupState>().set_height(clamp_height(height));
    auto window = app.window(kPopupLabel);
    if (!window) return {};
    return place(app, *window);
}

}  // namespace qm::app::popup
