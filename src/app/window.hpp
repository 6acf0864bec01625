// A window of the desktop shell as the application core sees it, and the
// monitors it can ask about. Sizes and positions are physical pixels; the
// shell converts from and to its own units. Every call may come from any
// thread.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace qm::app {

struct PhysicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Monitor {
    double scale = 1.0;
    PhysicalRect work_area;  // the part not taken by panels
    double top = 0;          // the monitor's own top edge
};

class Window {
public:
    virtual ~Window() = default;

    // A failed query counts as not visible.
    virtual bool is_visible() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_resizable(bool resizable) = 0;
    virtual Result<void> set_size(uint32_t width, uint32_t height) = 0;
    virtual Result<void> set_position(int32_t x, int32_t y) = 0;

    // The monitor holding the point (physical pixels), or none.
    virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
    // The primary monitor, or none (X11 without a primary output, Wayland).
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
};

}  // namespace qm::app
