// Monitor queries over GDK, in physical pixels. GDK speaks logical pixels;
// physical = logical x the monitor's scale factor. Main thread only.
#pragma once

#include <optional>

#include "app/window.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace qm::shell {

// The monitor whose area holds the point, or none (GDK itself would answer
// with a nearby monitor).
std::optional<app::Monitor> monitor_at(GdkDisplay* display, double x, double y);
// The primary monitor, or none when the display names none.
std::optional<app::Monitor> primary_monitor(GdkDisplay* display);

}  // namespace qm::shell
