/*
 * Records each shell call as a timestamped text under one mutex. record() both appends the call
 * and returns the error a test set for its kind. The query methods copy or swap the list under
 * that lock, so the test thread can read while the application core calls in.
 */
#include "support/recording_handle.hpp"

#include <thread>

namespace qmtest {

void RecordingHandle::fail(const std::string& kind, std::optional<qm::Error> error) {
    std::lock_guard lock(mutex_);
    // Passing none clears the kind, so later calls of it succeed again.
    if (error) failing_[kind] = *error;
    else failing_.erase(kind);
}

std::vector<RecordingHandle::Call> RecordingHandle::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingHandle::texts(std::string_view prefix) const {
    std::vector<std::string> out;
    // calls() hands back a copy, so the lock is not held during the filtering.
    for (const auto& call : calls()) {
        if (call.text.starts_with(prefix)) out.push_back(call.text);
    }
    return out;
}

std::vector<std::string> RecordingHandle::take() {
    std::vector<Call> taken;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock empties the list in one step, so no call is lost between reading
        // and clearing.
        taken.swap(calls_);
    }
    std::vector<std::string> out;
    for (auto& call : taken) out.push_back(std::move(call.text));
    return out;
}

std::vector<std::string> RecordingHandle::status_events() const {
    constexpr std::string_view kHead = "emit popup status ";
    std::vector<std::string> out;
    for (const auto& text : texts(kHead)) out.push_back(text.substr(kHead.size()));
    return out;
}

std::optional<int> RecordingHandle::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool RecordingHandle::wait_for(const std::function<bool(const std::vector<Call>&)>& done,
                               std::chrono::milliseconds limit) const {
    auto until = Clock::now() + limit;
    // The condition is checked before the deadline, so a condition already met returns true even
    // past the limit; checks are 5 ms apart.
    while (!done(calls())) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

qm::Result<void> RecordingHandle::record(const std::string& kind, std::string text) {
    std::lock_guard lock(mutex_);
    // The call is recorded even when it then fails.
    calls_.push_back({Clock::now(), std::move(text)});
    auto failing = failing_.find(kind);
    if (failing != failing_.end()) return failing->second;
    return {};
}

qm::Result<void> RecordingHandle::emit(std::string_view window, std::string_view event, std::string payload_json) {
    return record("emit", "emit " + std::string(window) + " " + std::string(event) + " " + payload_json);
}

bool RecordingHandle::window_visible(std::string_view window) {
    (void)record("visible", "visible " + std::string(window));
    // Only the popup label can answer visible.
    return window == qm::app::kPopupLabel && popup_visible.load();
}

// has_tray is not recorded.
bool RecordingHandle::has_tray(std::string_view tray_id) { return tray_present.load() && tray_id == qm::app::kTrayId; }

qm::Result<void> RecordingHandle::set_tray_icon(std::string_view tray_id, qm::app::TrayIcon icon) {
    return record("icon", "icon " + std::string(tray_id) + (icon == qm::app::TrayIcon::On ? " on" : " off"));
}

qm::Result<void> RecordingHandle::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
    return record("tooltip", "tooltip " + std::string(tray_id) + " " + std::string(text));
}

qm::Result<void> RecordingHandle::set_menu_item_text(std::string_view item_id, std::string_view text) {
    return record("menu", "menu " + std::string(item_id) + " " + std::string(text));
}

void RecordingHandle::request_exit(int code) {
    (void)record("exit", "exit " + std::to_string(code));
    // record has released the lock by now, so the exit text can be seen before exit_code is set.
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

}  // namespace qmtest
