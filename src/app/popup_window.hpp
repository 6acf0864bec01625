// The popup: the one window of the desktop, labelled "popup". It is shown,
// hidden and placed here: a fixed width, the height the page reports, in a
// corner of a monitor's work area next to the tray.
#pragma once

#include <mutex>
#include <optional>

#include "app/handle.hpp"
#include "app/placement.hpp"
#include "app/window.hpp"
#include "common/error.hpp"

namespace qm::app {

// Managed state: the tray icon's centre at its last reported click (never
// cleared) and the page's content height. Each lock is held only to copy
// or store its value.
class PopupState {
public:
    std::optional<popup::Point> anchor() const {
        std::lock_guard lock(anchor_mutex_);
        return anchor_;
    }
    void set_anchor(popup::Point point) {
        std::lock_guard lock(anchor_mutex_);
        anchor_ = point;
    }
    double height() const {
        std::lock_guard lock(height_mutex_);
        return height_;
    }
    void set_height(double height) {
        std::lock_guard lock(height_mutex_);
        height_ = height;
    }

private:
    mutable std::mutex anchor_mutex_;
    std::optional<popup::Point> anchor_;
    mutable std::mutex height_mutex_;
    double height_ = popup::kStartHeight;
};

namespace popup {

// Places, shows and focuses the popup; each failure is ignored and the
// later steps still run. Any thread.
void show(AppHandle& app);
// Hides the popup; a failure is ignored.
void hide(AppHandle& app);
void set_anchor(AppHandle& app, double x, double y);
// Sizes and moves the window for the stored anchor and height on the
// monitor at the anchor, else the primary one; with neither, nothing
// changes. The window is left resizable.
Result<void> place(AppHandle& app, Window& window);
// The page's content height: held within 100..900, stored, and the window
// placed again (also while hidden). An error carries the failing call's text.
Result<void> fit_popup(AppHandle& app, double height);

}  // namespace popup
}  // namespace qm::app
