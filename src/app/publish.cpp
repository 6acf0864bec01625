#include "app/publish.hpp"

#include "app/popup_visible.hpp"
#include "app/state.hpp"
#include "app/status.hpp"
#include "app/tray_state.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace qm::app::ticker {

namespace {
constexpr const char* kTarget = "quillmarrow_lib::app::ticker";
}

void publish(AppHandle& handle) {
    auto& state = handle.state<AppState>();
    auto now = status::build(state);
    auto tooltip = status::tooltip(now);
    if (auto r = tray::set_active(handle, now.on, tooltip); !r) {
        QM_WARN(kTarget, "could not update the tray icon: {}", r.error().text);
    }
    // A hidden page asks for the status itself when it is shown again.
    if (popup::is_visible(handle)) (void)handle.emit(kPopupLabel, kStatusEvent, compact(status::to_json(now)));
}

}  // namespace qm::app::ticker
