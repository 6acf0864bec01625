// A window of the shell, made from its manifest entry: created hidden at
// start, undecorated, above other windows, without taskbar or pager entry,
// transparent while a compositor runs (followed as it starts and stops).
// Its web view is made the first time the window is shown: the web processes
// WebKit starts for a view cost far more memory than the rest of the program,
// and a start at sign-in may never open the popup. Once made, the page lives
// as long as the window.
//
// Methods here run on the main thread; WindowHandle carries calls from
// other threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/window.hpp"
#include "shell/manifest.hpp"
#include "shell/page_view.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace qm::shell {

class MainQueue;

enum class WindowEventKind { CloseRequested, Focused, Unfocused };

struct WindowEvent {
    WindowEventKind kind;
    // For a close request: set to keep the window.
    bool prevent_default = false;
};

using WindowEventHook = std::function<void(app::AppHandle& app, std::string_view label, WindowEvent& event)>;

class ShellWindow {
public:
    ShellWindow(const WindowConfig& config, PageSources page, const WindowEventHook* hook);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    const std::string& label() const { return config_.label; }
    GtkWindow* gtk() const;
    // None until the window is first shown.
    PageView* page() const { return page_.get(); }

    bool is_visible() const;
    Result<void> show();
    void hide();
    // Raises the window and gives it the input focus. Never shows a window
    // that has no page: presenting maps the window, and an empty one would
    // cover part of the screen.
    Result<void> focus();
    void set_resizable(bool resizable);
    void set_size(uint32_t width, uint32_t height);
    void set_position(int32_t x, int32_t y);
    double scale() const;
    // True while the window has alpha and a compositor blends it: the page's
    // background is then see-through, else painted opaque.
    bool see_through() const { return see_through_; }
    // Takes the RGBA visual while the screen is composited, the plain one
    // otherwise, and tells the page.
    void follow_compositor();

private:
    Result<void> ensure_page();
    void renew_page_buffers();
    // The window's size in logical pixels: the last one set, else GTK's.
    void size(int& width, int& height) const;
    void notify(WindowEvent& event);
    template <WindowEventKind kind>
    void connect_event(const char* signal);

    WindowConfig config_;
    PageSources page_sources_;
    const WindowEventHook* hook_;
    GtkWidget* window_ = nullptr;
    bool see_through_ = false;
    // The page's buffers are renewed at the next map: after the visual
    // changed under it, and at every map while see-through.
    bool renew_buffers_ = false;
    unsigned restore_source_ = 0;
    int restore_width_ = 0, restore_height_ = 0;
    int set_width_ = 0, set_height_ = 0;  // by set_size, logical pixels
    std::unique_ptr<PageView> page_;
};

// The application core's view of a shell window; every call is carried to
// the main loop and waited for. Fails once the loop has ended.
class WindowHandle final : public app::Window {
public:
    WindowHandle(std::shared_ptr<void> owner, ShellWindow& window, MainQueue& queue)
        : owner_(std::move(owner)), window_(window), queue_(queue) {}

    bool is_visible() override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> set_resizable(bool resizable) override;
    Result<void> set_size(uint32_t width, uint32_t height) override;
    Result<void> set_position(int32_t x, int32_t y) override;
    Result<std::optional<app::Monitor>> monitor_from_point(double x, double y) override;
    Result<std::optional<app::Monitor>> primary_monitor() override;

private:
    template <class F>
    Result<void> on_main(F work);

    std::shared_ptr<void> owner_;  // keeps the shell, and so the window, alive
    ShellWindow& window_;
    MainQueue& queue_;
};

// The error of a call that can no longer reach the event loop.
Error loop_ended();

}  // namespace qm::shell
