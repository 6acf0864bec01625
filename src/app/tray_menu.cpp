/*
 * Builds the tray from a fixed spec and routes its events. Menu clicks go to on_menu_event and
 * icon clicks to on_icon_event, while the on/off item starts toggle_from_menu as a task on the
 * handle's executor.
 */
#include "app/tray_menu.hpp"

#include "app/commands.hpp"
#include "app/popup_visible.hpp"
#include "app/popup_window.hpp"
#include "app/state.hpp"
#include "app/tray_state.hpp"
#include "common/log.hpp"
#include "rt/task.hpp"

namespace qm::app::tray {

std::vector<TrayMenuItem> menu_items() {
    return {
        {std::string(kOpenItemId), std::string(kOpenText)},
        {std::string(kToggleItemId), std::string(kTurnOnText)},
        TrayMenuItem::separator(),
        {std::string(kQuitItemId), std::string(kQuitText)},
    };
}

Status create(AppHandle& app, TrayHost& host) {
    app.manage(std::make_shared<TrayState>());
    TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.icon = TrayIcon::Off;
    spec.tooltip = std::string(kStartTooltip);
    spec.menu = menu_items();
    // With the menu off the left button, a left click reaches on_icon_event and toggles the popup.
    spec.menu_on_left_click = false;
    // The handlers run on the main thread for as long as the shell, which
    // owns the handle, exists.
    spec.on_menu = [&app](std::string_view id) { on_menu_event(app, id); };
    spec.on_icon = [&app](const TrayIconEvent& event) { on_icon_event(app, event); };
    return host.build_tray(std::move(spec));
}

// Runs on the main thread, so the switch, which has to be awaited, is spawned as a task rather
// than awaited here. An id matching no item is ignored.
void on_menu_event(AppHandle& app, std::string_view item_id) {
    if (item_id == kOpenItemId) {
        popup::show(app);
    } else if (item_id == kToggleItemId) {
        (void)rt::spawn(app.executor(), toggle_from_menu(app.shared_from_this()));
    } else if (item_id == kQuitItemId) {
        app.request_exit(0);
    }
}

asio::awaitable<void> toggle_from_menu(std::shared_ptr<AppHandle> app) {
    // The state is read when the task runs, not when the item was clicked, so the switch goes to
    // the opposite of whatever holds by then.
    bool on = app->state<AppState>().is_on();
    auto switched = co_await commands::switch_to(app, !on);
    if (!switched) QM_WARN("quillmarrow_lib::app::tray", "{}", switched.error().text);
}

void on_icon_event(AppHandle& app, const TrayIconEvent& event) {
    // Only a released left click acts; presses, other buttons, double clicks, enter, move and
    // leave are all dropped.
    if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
        event.state != TrayIconEvent::ButtonState::Up) {
        return;
    }
    // The anchor is the rectangle's centre: x 100, y 0, width 24, height 24 gives (112, 12).
    popup::set_anchor(app, event.rect.x + event.rect.width * 0.5, event.rect.y + event.rect.height * 0.5);
    if (popup::is_visible(app)) {
        popup::hide(app);
    } else {
        popup::show(app);
    }
}

}  // namespace qm::app::tray
