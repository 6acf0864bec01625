// Where the popup goes: a fixed width, the page's height, in a corner of a
// monitor's work area next to the tray with a margin. Pure arithmetic, so
// every panel layout and scale can be tried without a display.
#pragma once

#include <cstdint>
#include <optional>

#include "app/window.hpp"

namespace qm::app::popup {

inline constexpr double kWidth = 360.0;   // logical pixels
inline constexpr double kMargin = 12.0;   // logical pixels
inline constexpr double kMinHeight = 100.0;
inline constexpr double kMaxHeight = 900.0;
inline constexpr double kStartHeight = 533.0;

struct Point {
    double x = 0;
    double y = 0;
};

// The window's size and position in physical pixels.
struct Placement {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;

    friend bool operator==(const Placement&, const Placement&) = default;
};

// The monitor to use: the one at the anchor when there is one, else the
// primary one, else none.
std::optional<Monitor> choose_monitor(const std::optional<Monitor>& at_anchor, const std::optional<Monitor>& primary);

// Bottom-right corner of the work area by default. With an anchor (the tray
// icon's centre) left of or above the work area, the window moves to that
// side; without one, a work area that starts below the monitor's top (a top
// panel) puts the window at the top.
Placement compute(const Monitor& monitor, std::optional<Point> anchor, double height);

// The height limits of fit_popup.
double clamp_height(double height);

}  // namespace qm::app::popup
