/*
 * Answers monitor queries by scaling GDK's logical rectangles into physical pixels with each
 * monitor's integer scale factor. monitor_at hit-tests a physical point against each monitor's
 * full geometry, and both queries report the monitor they find through describe.
 */
#include "shell/monitors.hpp"

#include <gdk/gdk.h>

namespace qm::shell {

namespace {

app::PhysicalRect physical(const GdkRectangle& r, double scale) {
    return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

app::Monitor describe(GdkMonitor* monitor) {
    double scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    // The work area is kept whole, but only the top edge of the full geometry is kept. Example:
    // scale 2 and geometry y 1080 give 2160.
    return {scale, physical(workarea, scale), geometry.y * scale};
}

}  // namespace

std::optional<app::Monitor> monitor_at(GdkDisplay* display, double x, double y) {
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        auto area = physical(g, gdk_monitor_get_scale_factor(monitor));
        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) {
            return describe(monitor);
        }
    }
    return std::nullopt;
}

std::optional<app::Monitor> primary_monitor(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    return describe(monitor);
}

}  // namespace qm::shell
