// Whether the popup window is shown; the publisher sends it status events
// only then.
#pragma once

#include "app/handle.hpp"

namespace qm::app::popup {

inline bool is_visible(AppHandle& handle) { return handle.window_visible(kPopupLabel); }

}  // namespace qm::app::popup
