// The tray icon and its menu: "Open QuillMarrow", the on/off item, and
// "Quit". The icon's image and the on/off item's text follow the on state
// through tray::set_active; this file builds the tray and handles its events.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "app/handle.hpp"
#include "app/tray_host.hpp"
#include "common/error.hpp"

namespace qm::app::tray {

inline constexpr std::string_view kOpenItemId = "open";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kOpenText = "Open QuillMarrow";
inline constexpr std::string_view kQuitText = "Quit";
inline constexpr std::string_view kStartTooltip = "QuillMarrow — off";

// The menu in its order: open, toggle, a separator, quit.
std::vector<TrayMenuItem> menu_items();

// Registers TrayState, then builds the tray icon "main" with the off icon,
// the tooltip and the menu; the shell's error ends creation. Main thread,
// during start-up.
Status create(AppHandle& app, TrayHost& host);

// A menu item was clicked. Main thread.
void on_menu_event(AppHandle& app, std::string_view item_id);

// The on/off item's task: the opposite of the state when it runs. A failure
// is logged as a warning only.
asio::awaitable<void> toggle_from_menu(std::shared_ptr<AppHandle> app);

// A mouse event on the icon, where the platform reports them: a released
// left click anchors the popup at the icon's centre and shows or hides it.
void on_icon_event(AppHandle& app, const TrayIconEvent& event);

}  // namespace qm::app::tray
