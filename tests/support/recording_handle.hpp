// A stand-in for the desktop shell's application handle: it records every
// call the application core makes of it (with the time), answers window and
// tray questions as the test sets them, and fails the calls a test names.
//
// Calls are recorded as text: "icon main on", "tooltip main <text>",
// "menu toggle <text>", "visible popup", "emit popup status <payload>",
// "exit 0".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/handle.hpp"
#include "common/error.hpp"
#include "rt/runtime.hpp"

namespace qmtest {

class RecordingHandle : public qm::app::AppHandle {
public:
    using Clock = std::chrono::steady_clock;
    struct Call {
        Clock::time_point at;
        std::string text;
    };

    explicit RecordingHandle(qm::rt::Runtime& runtime) : AppHandle(runtime) {}

    // What the shell answers.
    std::atomic<bool> popup_visible{true};
    std::atomic<bool> tray_present{true};
    // Calls of the kind ("icon", "tooltip", "menu", "emit") fail with the
    // error until it is cleared with none.
    void fail(const std::string& kind, std::optional<qm::Error> error);

    std::vector<Call> calls() const;
    // The texts of the calls so far, only those that start with the prefix.
    std::vector<std::string> texts(std::string_view prefix = {}) const;
    // The texts so far, forgetting them.
    std::vector<std::string> take();
    // The payloads of the "status" events sent so far.
    std::vector<std::string> status_events() const;
    std::optional<int> exit_code() const;
    // Polls until the condition on the calls holds or the limit passes.
    bool wait_for(const std::function<bool(const std::vector<Call>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    qm::Result<void> emit(std::string_view window, std::string_view event, std::string payload_json) override;
    bool window_visible(std::string_view window) override;
    bool has_tray(std::string_view tray_id) override;
    qm::Result<void> set_tray_icon(std::string_view tray_id, qm::app::TrayIcon icon) override;
    qm::Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
    qm::Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) override;
    void request_exit(int code) override;

private:
    qm::Result<void> record(const std::string& kind, std::string text);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, qm::Error> failing_;
    std::optional<int> exit_code_;
};

}  // namespace qmtest
