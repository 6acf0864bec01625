/*
 * Implements the application handle and the tray host on top of GTK. build opens the display and
 * makes every manifest window; run then drives the setup hook, the GTK main loop and the exit
 * hook, in that order. Calls from the core that touch windows or trays wrap their work in a lambda
 * given to the main queue. The queue runs it on the loop thread and waits for the answer, or
 * yields the supplied fallback once it has been closed.
 */
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace qm::shell {

namespace {

// Called in build before any window is made.
void set_default_icon() {
    auto png = window_icon_png();
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (!pixbuf) return;  // a picture that does not decode only costs the icon
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

Error no_tray(std::string_view id) { return Error(ErrorKind::NotFound, "no tray icon \"" + std::string(id) + "\""); }

}  // namespace

GtkShell::GtkShell(rt::Runtime& runtime, ShellConfig config) : AppHandle(runtime), config_(std::move(config)) {}

// Trays are emptied first, then windows, before any other member goes; the windows were given
// pointers into queue_ and config_.
GtkShell::~GtkShell() {
    trays_.clear();
    windows_.clear();
}

Result<std::shared_ptr<GtkShell>> GtkShell::build(rt::Runtime& runtime, ShellConfig config) {
    if (!config.manifest) return Error(ErrorKind::InvalidInput, "the shell was given no manifest");
    // Nothing here draws with OpenGL (the page renders in software), but on
    // X11 GDK would load the GL driver at start to sort visuals, which costs
    // some 50 MB resident for a program that mostly sits in the tray.
    g_setenv("GDK_GL", "disable", FALSE);
    // GDK_GL is set before this call so initialisation sees it; the FALSE argument keeps a value
    // the user has already set.
    if (!gtk_init_check(nullptr, nullptr)) {
        return Error(ErrorKind::Other, "failed to initialize GTK: cannot open the display");
    }
    g_set_prgname("quillmarrow");
    g_set_application_name(config.manifest->product_name.c_str());
    set_default_icon();

    if (!config.page_module_places.empty()) set_page_module_places(config.page_module_places);
    std::shared_ptr<GtkShell> shell(new GtkShell(runtime, std::move(config)));
    // These pointers lead into the heap-allocated shell, so they stay valid for its whole life;
    // all windows share one file table, manifest, queue and dispatcher.
    PageSources page{shell->config_.files, shell->config_.manifest, &shell->queue_, &shell->config_.invoke, shell.get()};
    for (const auto& w : shell->config_.manifest->windows) {
        // A duplicate label fails the whole build; the windows already made are destroyed along
        // with the shell.
        if (shell->windows_.contains(w.label)) {
            return Error(ErrorKind::InvalidInput, "two windows are labelled \"" + w.label + "\"");
        }
        shell->windows_.emplace(w.label, std::make_unique<ShellWindow>(w, page, &shell->config_.on_window_event));
    }
    return shell;
}

// A failed setup closes the queue so that waiting threads get their fallbacks, and it skips both
// the loop and the exit hook.
int GtkShell::run() {
    if (config_.setup) {
        auto ready = config_.setup(*this);
        if (!ready) {
            std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().text.c_str());
            queue_.close();
            return 1;
        }
    }
    // An exit requested during setup only set the flag, because there was no loop for
    // gtk_main_quit to end; it is honoured here by never entering the loop.
    if (!exit_requested_) gtk_main();
    // From here on nothing runs the loop again: callers on other threads get
    // their fallback at once instead of waiting for it.
    queue_.close();
    if (config_.on_exit) config_.on_exit(*this);
    return exit_code_;
}

// For example, with XDG_CONFIG_HOME unset GLib gives ~/.config, and the result is
// ~/.config/<identifier>.
Result<std::filesystem::path> GtkShell::config_folder() const {
    const char* home = g_get_user_config_dir();
    if (!home || !*home) return Error(ErrorKind::NotFound, "the user's configuration folder is unknown");
    return std::filesystem::path(home) / config_.manifest->identifier;
}

ShellWindow* GtkShell::find_window(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

Indicator* GtkShell::find_tray(std::string_view id) const {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
}

// The views are copied into owned strings held by the lambda; once the loop has ended, the answer
// is the loop_ended() error.
Result<void> GtkShell::emit(std::string_view window, std::string_view event, std::string payload_json) {
    return queue_.call(
        [this, label = std::string(window), name = std::string(event), payload = std::move(payload_json)]() -> Result<void> {
            auto* w = find_window(label);
            if (!w) return Error(ErrorKind::NotFound, "no window \"" + label + "\"");
            if (!w->page()) return Error(ErrorKind::NotFound, "the window \"" + label + "\" has no page yet");
            return w->page()->emit(name, payload);
        },
        Result<void>(loop_ended()));
}

// False both for an unknown label and after the loop has ended.
bool GtkShell::window_visible(std::string_view window) {
    return queue_.call(
        [this, label = std::string(window)] {
            auto* w = find_window(label);
            return w && w->is_visible();
        },
        false);
}

bool GtkShell::has_tray(std::string_view tray_id) {
    return queue_.call([this, id = std::string(tray_id)] { return find_tray(id) != nullptr; }, false);
}

Result<void> GtkShell::set_tray_icon(std::string_view tray_id, app::TrayIcon icon) {
    return queue_.call(
        [this, id = std::string(tray_id), icon]() -> Result<void> {
            auto* tray = find_tray(id);
            if (!tray) return no_tray(id);
            tray->set_icon(icon);
            return {};
        },
        Result<void>(loop_ended()));
}

Result<void> GtkShell::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
    return queue_.call(
        [this, id = std::string(tray_id), text = std::string(text)]() -> Result<void> {
            auto* tray = find_tray(id);
            if (!tray) return no_tray(id);
            tray->set_tooltip(text);
            return {};
        },
        Result<void>(loop_ended()));
}

// Trays are searched in id order; the first tray that knows the item id takes the text.
Result<void> GtkShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
    return queue_.call(
        [this, id = std::string(item_id), text = std::string(text)]() -> Result<void> {
            for (auto& [tray_id, tray] : trays_) {
                if (tray->set_item_text(id, text)) return {};
            }
            return Error(ErrorKind::NotFound, "no menu item \"" + id + "\"");
        },
        Result<void>(loop_ended()));
}

// The handle keeps the shell alive through shared_from_this, which works because the private
// constructor leaves build as the only way to make a shell, and build makes it shared.
std::shared_ptr<app::Window> GtkShell::window(std::string_view label) {
    // The window list is fixed once the shell is built, so any thread may
    // look a window up.
    auto* w = find_window(label);
    if (!w) return nullptr;
    return std::make_shared<WindowHandle>(shared_from_this(), *w, queue_);
}

// On the loop thread the quit runs at once; from elsewhere it is posted. The gtk_main_level check
// covers the time before the loop is running, such as during setup.
void GtkShell::request_exit(int code) {
    auto quit = [this, code] {
        exit_code_ = code;
        exit_requested_ = true;
        if (gtk_main_level() > 0) gtk_main_quit();
    };
    if (queue_.on_main_thread()) {
        quit();
    } else {
        queue_.post(quit);
    }
}

Result<void> GtkShell::build_tray(app::TraySpec tray) {
    return queue_.call(
        [this, tray = std::move(tray)]() mutable -> Result<void> {
            // The id is copied before the spec is moved into Indicator::create, so it can still
            // key the map afterwards.
            if (trays_.contains(tray.id)) return Error(ErrorKind::AlreadyExists, "a tray icon \"" + tray.id + "\" exists");
            // The runtime folder is the user's own and emptied at log-out;
            // should it not take the files, the cache folder will.
            std::vector<std::filesystem::path> folders;
            // With no folder configured, the pictures go to <runtime dir>/quillmarrow, then to
            // <cache dir>/quillmarrow/icons; create uses the first folder it can write to.
            folders.push_back(config_.icon_folder.empty()
                                  ? std::filesystem::path(g_get_user_runtime_dir()) / "quillmarrow"
                                  : config_.icon_folder);
            folders.push_back(std::filesystem::path(g_get_user_cache_dir()) / "quillmarrow" / "icons");
            std::string id = tray.id;
            auto made = Indicator::create(std::move(tray), folders, config_.manifest->product_name);
            if (!made) return std::move(made).error();
            trays_.emplace(std::move(id), std::move(made).value());
            return {};
        },
        Result<void>(loop_ended()));
}

}  // namespace qm::shell
