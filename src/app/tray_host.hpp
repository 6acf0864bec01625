// What the application core asks of the shell to put up its tray icon: the
// icon's id, image, tooltip and menu, and the handlers of its events. The
// shell keeps the built icon registered under its id.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/handle.hpp"
#include "app/window.hpp"
#include "common/error.hpp"

namespace qm::app {

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string text;

    static TrayMenuItem separator() { return {}; }
};

// A mouse event on the tray icon, on platforms that report them.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };

    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    PhysicalRect rect;  // the icon's rectangle as the platform gives it
};

struct TraySpec {
    std::string id;
    TrayIcon icon = TrayIcon::Off;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = true;
    // Main thread.
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual Result<void> build_tray(TraySpec tray) = 0;
};

}  // namespace qm::app
