#include "shell/shell_window.hpp"

#include <gtk/gtk.h>

#include <cmath>

#include "shell/main_queue.hpp"
#include "shell/monitors.hpp"

namespace qm::shell {

namespace {

gboolean paint_clear(GtkWidget*, cairo_t* cr, gpointer data) {
    // Under the page, a window with alpha is see-through; the page draws its
    // own translucent background. Without alpha the theme's background stays.
    if (!static_cast<const ShellWindow*>(data)->see_through()) return FALSE;
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return FALSE;
}

// What the window manager may offer for the window: all its functions but
// maximising and minimising where the manifest rules them out. GDK writes
// this into the window's hints when the window is realised, so it holds
// whatever a window-manager shortcut asks for.
GdkWMFunction allowed_functions(const WindowConfig& config) {
    // With GDK_FUNC_ALL set, the other bits name what is taken away.
    int removed = 0;
    if (!config.maximizable) removed |= GDK_FUNC_MAXIMIZE;
    if (!config.minimizable) removed |= GDK_FUNC_MINIMIZE;
    return static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed);
}

int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

}  // namespace

Error loop_ended() { return Error(ErrorKind::Other, "the event loop has ended"); }

template <WindowEventKind kind>
void ShellWindow::connect_event(const char* signal) {
    g_signal_connect(window_, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         WindowEvent event{kind};
                         static_cast<ShellWindow*>(data)->notify(event);
                         return event.prevent_default ? TRUE : FALSE;
                     }),
                     this);
}

ShellWindow::ShellWindow(const WindowConfig& config, PageSources page, const WindowEventHook* hook)
    : config_(config), page_sources_(page), hook_(hook) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    auto* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(std::lround(config.width)),
                                static_cast<int>(std::lround(config.height)));
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
    gtk_window_set_deletable(win, TRUE);
    if (!config.maximizable || !config.minimizable) {
        g_signal_connect_after(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                                   auto* self = static_cast<ShellWindow*>(data);
                                   gdk_window_set_functions(gtk_widget_get_window(widget),
                                                            allowed_functions(self->config_));
                               }),
                               this);
    }

    if (config.transparent) {
        g_signal_connect(window_, "draw", G_CALLBACK(paint_clear), this);
        // A compositor may start or stop while the program runs (a window
        // manager restarted, or switched to one without compositing).
        g_signal_connect(gtk_widget_get_screen(window_), "composited-changed",
                         G_CALLBACK(+[](GdkScreen*, gpointer self) {
                             static_cast<ShellWindow*>(self)->follow_compositor();
                         }),
                         this);
        follow_compositor();
        g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<ShellWindow*>(self)->renew_page_buffers();
                             return FALSE;
                         }),
                         this);
    }

    // Each window event goes to the hook; only a close request can be
    // prevented (the popup is hidden instead).
    connect_event<WindowEventKind::CloseRequested>("delete-event");
    connect_event<WindowEventKind::Focused>("focus-in-event");
    connect_event<WindowEventKind::Unfocused>("focus-out-event");
    if (config.visible) (void)show();
}

ShellWindow::~ShellWindow() {
    if (restore_source_) g_source_remove(restore_source_);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window_), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    page_.reset();
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

GtkWindow* ShellWindow::gtk() const { return GTK_WINDOW(window_); }

void ShellWindow::follow_compositor() {
    // Transparency needs an RGBA visual and a compositor that blends it; an
    // RGBA window without one shows black where it should be clear.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    bool see_through = rgba && gdk_screen_is_composited(screen);
    GdkVisual* visual = see_through ? rgba : gdk_screen_get_system_visual(screen);
    // Both backgrounds first, so the window shown again draws with them.
    see_through_ = see_through;
    gtk_widget_set_app_paintable(window_, see_through);
    if (page_) page_->set_see_through(see_through);
    if (gtk_widget_get_visual(window_) != visual) {
        // The visual is fixed when the window is realised: a realised window
        // is unrealised and, when it was showing, shown again where it was,
        // as large as it was (GTK would fall back to the default size).
        auto* win = GTK_WINDOW(window_);
        bool visible = gtk_widget_get_visible(window_);
        bool realized = gtk_widget_get_realized(window_);
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(win, &x, &y);
        size(width, height);
        if (realized) {
            gtk_widget_hide(window_);
            gtk_widget_unrealize(window_);
        }
        gtk_widget_set_visual(window_, visual);
        // WebKit keeps the buffers it draws into, made with or without alpha,
        // until the view's size changes: the next map gives it a new size.
        renew_buffers_ = page_ != nullptr;
        if (realized) {
            gtk_window_resize(win, std::max(1, width), std::max(1, height));
            gtk_window_move(win, x, y);
        }
        if (visible) gtk_widget_show(window_);
    }
    gtk_widget_queue_draw(window_);
}

void ShellWindow::notify(WindowEvent& event) {
    if (hook_ && *hook_ && page_sources_.app) (*hook_)(*page_sources_.app, label(), event);
}

void ShellWindow::size(int& width, int& height) const {
    // GTK answers with the last size the X server confirmed, which lags
    // behind a resize just asked for.
    if (set_width_ > 0) {
        width = set_width_;
        height = set_height_;
    } else {
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    }
}

void ShellWindow::renew_page_buffers() {
    // A see-through view comes back from being hidden with opaque buffers.
    if (see_through_ && page_) renew_buffers_ = true;
    if (!renew_buffers_) return;
    renew_buffers_ = false;
    // One pixel taller for a moment, then the height it had, unless a size
    // is set in the meantime (set_size drops the restore).
    auto* win = GTK_WINDOW(window_);
    size(restore_width_, restore_height_);
    gtk_window_resize(win, std::max(1, restore_width_), restore_height_ + 1);
    if (restore_source_) g_source_remove(restore_source_);
    restore_source_ = g_timeout_add(250, +[](gpointer data) -> gboolean {
        auto* self = static_cast<ShellWindow*>(data);
        self->restore_source_ = 0;
        gtk_window_resize(self->gtk(), std::max(1, self->restore_width_), std::max(1, self->restore_height_));
        return G_SOURCE_REMOVE;
    }, this);
}

Result<void> ShellWindow::ensure_page() {
    if (page_) return {};
    auto made = make_page_view(config_.label, config_.url, page_sources_);
    if (!made) return std::move(made).error();
    page_ = std::move(made).value();
    page_->set_see_through(see_through_);
    gtk_container_add(GTK_CONTAINER(window_), page_->widget());
    return {};
}

bool ShellWindow::is_visible() const { return gtk_widget_get_visible(window_); }

Result<void> ShellWindow::show() {
    // An empty window is of no use: without its page it stays hidden.
    if (auto ready = ensure_page(); !ready) return ready;
    gtk_widget_show_all(window_);
    return {};
}

void ShellWindow::hide() { gtk_widget_hide(window_); }

Result<void> ShellWindow::focus() {
    if (!page_) return Error(ErrorKind::NotFound, "the window \"" + config_.label + "\" has no page");
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

void ShellWindow::set_resizable(bool resizable) { gtk_window_set_resizable(GTK_WINDOW(window_), resizable); }

double ShellWindow::scale() const { return gtk_widget_get_scale_factor(window_); }

void ShellWindow::set_size(uint32_t width, uint32_t height) {
    if (restore_source_) {
        g_source_remove(restore_source_);
        restore_source_ = 0;
    }
    double s = scale();
    set_width_ = std::max(1, to_logical(width, s));
    set_height_ = std::max(1, to_logical(height, s));
    gtk_window_resize(GTK_WINDOW(window_), set_width_, set_height_);
}

void ShellWindow::set_position(int32_t x, int32_t y) {
    double s = scale();
    gtk_window_move(GTK_WINDOW(window_), to_logical(x, s), to_logical(y, s));
}

template <class F>
Result<void> WindowHandle::on_main(F work) {
    return queue_.call(
        [this, work = std::move(work)]() mutable -> Result<void> {
            work(window_);
            return {};
        },
        Result<void>(loop_ended()));
}

bool WindowHandle::is_visible() {
    return queue_.call([this] { return window_.is_visible(); }, false);
}
Result<void> WindowHandle::show() {
    return queue_.call([this]() -> Result<void> { return window_.show(); }, Result<void>(loop_ended()));
}
Result<void> WindowHandle::hide() {
    return on_main([](ShellWindow& w) { w.hide(); });
}
Result<void> WindowHandle::set_focus() {
    return queue_.call([this]() -> Result<void> { return window_.focus(); }, Result<void>(loop_ended()));
}
Result<void> WindowHandle::set_resizable(bool resizable) {
    return on_main([resizable](ShellWindow& w) { w.set_resizable(resizable); });
}
Result<void> WindowHandle::set_size(uint32_t width, uint32_t height) {
    return on_main([=](ShellWindow& w) { w.set_size(width, height); });
}
Result<void> WindowHandle::set_position(int32_t x, int32_t y) {
    return on_main([=](ShellWindow& w) { w.set_position(x, y); });
}

Result<std::optional<app::Monitor>> WindowHandle::monitor_from_point(double x, double y) {
    using Answer = Result<std::optional<app::Monitor>>;
    return queue_.call(
        [this, x, y]() -> Answer { return monitor_at(gtk_widget_get_display(GTK_WIDGET(window_.gtk())), x, y); },
        Answer(loop_ended()));
}

Result<std::optional<app::Monitor>> WindowHandle::primary_monitor() {
    using Answer = Result<std::optional<app::Monitor>>;
    return queue_.call(
        [this]() -> Answer { return shell::primary_monitor(gtk_widget_get_display(GTK_WIDGET(window_.gtk()))); },
        Answer(loop_ended()));
}

}  // namespace qm::shell
