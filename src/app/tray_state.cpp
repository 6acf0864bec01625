#include "app/tray_state.hpp"

#include "common/log.hpp"

namespace qm::app::tray {

namespace {

// Shows the newest pair asked for. Event loop only, so two applies never
// interleave; the lock is held only to copy and store.
Status apply_wanted(AppHandle& handle, TrayState& tray) {
    TrayState::Applied pair;
    {
        std::lock_guard lock(tray.mutex);
        tray.queued = false;
        if (!tray.wanted || tray.last == tray.wanted) return {};
        pair = *tray.wanted;
    }

    // Without a tray icon only the menu text follows; that is no error.
    if (handle.has_tray(kTrayId)) {
        if (auto r = handle.set_tray_icon(kTrayId, pair.active ? TrayIcon::On : TrayIcon::Off); !r) return r;
        if (auto r = handle.set_tray_tooltip(kTrayId, pair.tooltip); !r) return r;
    }
    if (auto r = handle.set_menu_item_text(tray.toggle_item, pair.active ? kTurnOffText : kTurnOnText); !r) return r;

    std::lock_guard lock(tray.mutex);
    tray.last = std::move(pair);
    return {};
}

}  // namespace

Status set_active(AppHandle& handle, bool active, std::string_view tooltip) {
    auto& tray = handle.state<TrayState>();
    TrayState::Applied pair{active, std::string(tooltip)};
    bool on_loop = handle.on_event_loop();
    {
        std::lock_guard lock(tray.mutex);
        // Already shown, or already on its way to the loop.
        if (tray.wanted == pair && (tray.last == pair || (tray.queued && !on_loop))) return {};
        tray.wanted = std::move(pair);
        if (!on_loop) {
            if (tray.queued) return {};  // the queued apply reads the newest pair
            tray.queued = true;
        }
    }
    if (on_loop) return apply_wanted(handle, tray);

    // The handle, and with it the state, outlives the loop's queue.
    auto keep = handle.shared_from_this();
    bool posted = handle.post([keep, &tray] {
        if (auto r = apply_wanted(*keep, tray); !r) {
            QM_WARN("quillmarrow_lib::app::ticker", "could not update the tray icon: {}", r.error().text);
        }
    });
    if (!posted) {
        std::lock_guard lock(tray.mutex);
        tray.queued = false;
    }
    return {};
}

}  // namespace qm::app::tray
