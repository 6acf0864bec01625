/*
 * Turns a monitor's work area, scale and optional anchor into the popup's physical-pixel
 * rectangle: logical sizes are scaled first, the corner is chosen in doubles, and only the final
 * values are rounded and clamped.
 */
#include "app/placement.hpp"

#include <cmath>
#include <limits>

namespace qm::app::popup {

namespace {

// Nearest integer, halves away from zero, then held within [lo, hi].
template <class T>
T to_pixels(double value) {
    // NaN gives 0; a negative size such as to_pixels<uint32_t>(-3.4) rounds to -3 and is held at
    // 0.
    if (std::isnan(value)) return 0;
    double rounded = std::round(value);
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (rounded <= lo) return std::numeric_limits<T>::min();
    if (rounded >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(rounded);
}

}  // namespace

std::optional<Monitor> choose_monitor(const std::optional<Monitor>& at_anchor, const std::optional<Monitor>& primary) {
    return at_anchor ? at_anchor : primary;
}

Placement compute(const Monitor& monitor, std::optional<Point> anchor, double height) {
    const auto& wa = monitor.work_area;
    const double s = monitor.scale;
    const double w = kWidth * s;
    const double h = height * s;
    const double m = kMargin * s;

    // Scale 1, a 1920x1040 work area at the origin and height 533 give x = 1920 - 360 - 12 = 1548
    // and y = 1040 - 533 - 12 = 495.
    double x = wa.x + wa.width - w - m;
    double y = wa.y + wa.height - h - m;
    if (anchor) {
        if (wa.x > anchor->x) x = wa.x + m;
        if (anchor->y < wa.y) y = wa.y + m;
    } else if (wa.y > monitor.top) {
        y = wa.y + m;
    }
    return {to_pixels<uint32_t>(w), to_pixels<uint32_t>(h), to_pixels<int32_t>(x), to_pixels<int32_t>(y)};
}

double clamp_height(double height) {
    if (height < kMinHeight) return kMinHeight;
    if (height > kMaxHeight) return kMaxHeight;
    return height;  // NaN never reaches here: the dispatcher decodes a number
}

}  // namespace qm::app::popup
