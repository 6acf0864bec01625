// The desktop shell: GTK's main loop, the windows of the manifest, the tray
// icon and the page bridge, behind the application handle through which the
// application core reaches them. Calls from other threads are carried to the
// main loop; those with an answer wait for it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "app/handle.hpp"
#include "app/tray_host.hpp"
#include "shell/call.hpp"
#include "shell/embedded.hpp"
#include "shell/indicator.hpp"
#include "shell/main_queue.hpp"
#include "shell/manifest.hpp"
#include "shell/shell_window.hpp"

namespace qm::shell {

class GtkShell;

struct ShellConfig {
    const Manifest* manifest = nullptr;
    std::span<const EmbeddedFile> files;
    InvokeHandler invoke;
    // Called once when the loop is ready; an error ends the program.
    std::function<Result<void>(GtkShell&)> setup;
    WindowEventHook on_window_event;
    // Called once after the loop has ended, before the process goes.
    std::function<void(GtkShell&)> on_exit;
    // Where the tray icon's pictures are written; empty: a folder under the
    // user's runtime folder.
    std::filesystem::path icon_folder;
    // Where the page module is looked for; empty: the usual places.
    std::vector<std::filesystem::path> page_module_places;
};

class GtkShell final : public app::AppHandle, public app::TrayHost {
public:
    // Opens the display and makes the manifest's windows (hidden unless the
    // manifest says otherwise). Main thread; one shell per process.
    static Result<std::shared_ptr<GtkShell>> build(rt::Runtime& runtime, ShellConfig config);
    ~GtkShell() override;

    // Runs the setup hook, then the loop until an exit request, then the
    // exit hook. Returns the exit code: the request's, or 1 when the setup
    // hook failed ("Failed to setup app: {}" on standard error).
    int run();

    // The application's configuration folder: the manifest's identifier
    // under the user's configuration home.
    Result<std::filesystem::path> config_folder() const;

    const Manifest& manifest() const { return *config_.manifest; }
    ShellWindow* find_window(std::string_view label) const;
    Indicator* find_tray(std::string_view id) const;
    MainQueue& queue() { return queue_; }

    // The application handle.
    Result<void> emit(std::string_view window, std::string_view event, std::string payload_json) override;
    bool window_visible(std::string_view window) override;
    bool has_tray(std::string_view tray_id) override;
    Result<void> set_tray_icon(std::string_view tray_id, app::TrayIcon icon) override;
    Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
    Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) override;
    std::shared_ptr<app::Window> window(std::string_view label) override;
    void request_exit(int code) override;
    bool on_event_loop() const override { return queue_.on_main_thread(); }
    bool post(std::function<void()> work) override { return queue_.post(std::move(work)); }

    // The tray host.
    Result<void> build_tray(app::TraySpec tray) override;

private:
    GtkShell(rt::Runtime& runtime, ShellConfig config);

    ShellConfig config_;
    MainQueue queue_;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
    std::map<std::string, std::unique_ptr<Indicator>, std::less<>> trays_;
    int exit_code_ = 0;
    bool exit_requested_ = false;
};

}  // namespace qm::shell
