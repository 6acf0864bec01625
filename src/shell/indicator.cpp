/*
 * Puts a status-notifier tray icon with a fixed menu on the desktop through the Ayatana indicator
 * library. create writes both PNG pictures into the first writable folder, builds the GTK menu
 * once and makes the indicator. While a session bus exists it also watches the notifier host. Each
 * time the host appears, a check is scheduled that remakes an indicator the host has not taken, a
 * bounded number of times. The menu, icon folder and title are kept so that a remade indicator
 * looks the same.
 */
#include "shell/indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>

#include "shell/embedded.hpp"

namespace qm::shell {

namespace {

constexpr const char* kIndicatorId = "quillmarrow";
constexpr const char* kOnIconName = "quillmarrow-tray-on";
constexpr const char* kOffIconName = "quillmarrow-tray-off";
constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
// How long a present host is given to take the registration, and how often
// a missed one is made anew for each appearance of the host.
constexpr unsigned kRegisterWithinSeconds = 3;
constexpr int kRemakes = 3;

const char* icon_name(app::TrayIcon icon) { return icon == app::TrayIcon::On ? kOnIconName : kOffIconName; }

// g_file_set_contents writes a temporary file and renames it, so a reader never sees a
// half-written picture.
Result<void> write_icon(const std::filesystem::path& folder, const char* name, std::span<const unsigned char> png) {
    auto path = folder / (std::string(name) + ".png");
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(png.data()),
                             static_cast<gssize>(png.size()), &error)) {
        Error e(ErrorKind::Other, "writing the tray icon \"" + path.string() + "\" failed: " + error->message);
        g_error_free(error);
        return e;
    }
    return {};
}

Result<void> write_icons(const std::filesystem::path& folder) {
    // The folder is made with mode 0700; a folder that already exists is accepted.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        return Error::last_os().wrapped("creating the tray icon folder \"" + folder.string() + "\" failed: " +
                                        Error::last_os().text);
    }
    // A failure of either picture stops this folder from being used.
    if (auto r = write_icon(folder, kOffIconName, tray_off_png()); !r) return r;
    return write_icon(folder, kOnIconName, tray_on_png());
}

}  // namespace

Result<std::unique_ptr<Indicator>> Indicator::create(app::TraySpec tray,
                                                     std::span<const std::filesystem::path> icon_folders,
                                                     const std::string& title) {
    std::filesystem::path icon_folder;
    std::string failures;
    // For example, if the runtime folder fails and the cache folder succeeds, icon_folder is the
    // cache folder and failures holds one text, printed with where the pictures went. If every
    // folder fails, icon_folder stays empty and the indicator is made without a folder.
    for (const auto& folder : icon_folders) {
        auto written = write_icons(folder);
        if (written) {
            icon_folder = folder;
            break;
        }
        failures += (failures.empty() ? "" : "; ") + written.error().text;
    }
    if (!failures.empty()) {
        std::fprintf(stderr, "%s; %s\n", failures.c_str(),
                     icon_folder.empty() ? "the tray icon shows no picture"
                                         : ("the tray icon's pictures are in " + icon_folder.string()).c_str());
    }

    std::unique_ptr<Indicator> self(new Indicator(std::move(tray)));
    self->tooltip_ = self->tray_.tooltip;

    self->menu_ = gtk_menu_new();
    // The Indicator owns the sunk menu reference, so the menu survives indicators being disposed
    // and remade; the destructor destroys and releases it.
    g_object_ref_sink(self->menu_);
    for (const auto& item : self->tray_.menu) {
        // An empty id makes a separator, which is neither stored nor connected.
        GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.id.empty()) {
            self->items_.emplace(item.id, widget);
            // The id is attached to the widget and freed with it, so the capture-free handler
            // reads it from the activated item. The Indicator pointer passed as user data stays
            // valid because the Indicator owns the menu.
            g_object_set_data_full(G_OBJECT(widget), "qm-item-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                                 auto* owner = static_cast<Indicator*>(data);
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "qm-item-id"));
                                 if (owner->tray_.on_menu && id) owner->tray_.on_menu(id);
                             }),
                             self.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(self->menu_), widget);
    }
    gtk_widget_show_all(self->menu_);

    self->icon_folder_ = std::move(icon_folder);
    self->title_ = title;

    GError* error = nullptr;
    self->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Without a session bus the library falls back to an old-style icon on
    // its own; there is no host to watch then.
    g_clear_error(&error);
    if (auto made = self->make_indicator(); !made) return std::move(made).error();
    if (self->bus_) {
        self->host_watch_ = g_bus_watch_name_on_connection(
            self->bus_, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* owner = static_cast<Indicator*>(data);
                owner->host_present_ = true;
                owner->remakes_left_ = kRemakes;
                owner->check_later();
            },
            +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Indicator*>(data)->host_present_ = false; },
            self.get(), nullptr);
    }
    return self;
}

Result<void> Indicator::make_indicator() {
    indicator_ = icon_folder_.empty()
                     ? app_indicator_new(kIndicatorId, icon_name(tray_.icon), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                     : app_indicator_new_with_path(kIndicatorId, icon_name(tray_.icon),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder_.c_str());
    if (!indicator_) return Error(ErrorKind::Other, "creating the tray icon failed");
    app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

// A pending check is removed before a new one is scheduled, so at most one is outstanding. The
// callback zeroes check_source_ because returning G_SOURCE_REMOVE already ends that source.
void Indicator::check_later() {
    if (check_source_ != 0) g_source_remove(check_source_);
    check_source_ = g_timeout_add_seconds(kRegisterWithinSeconds, +[](gpointer data) -> gboolean {
        auto* owner = static_cast<Indicator*>(data);
        owner->check_source_ = 0;
        owner->check_registered();
        return G_SOURCE_REMOVE;
    }, this);
}

// For example, the host appears and three seconds pass without a connection: remakes_left_ goes
// from 3 to 2, a new indicator is made and checked again. After three misses nothing more happens
// until the host appears again.
void Indicator::check_registered() {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    if (connected || !host_present_ || remakes_left_ <= 0) return;
    --remakes_left_;
    // Pending requests of the library hold references to the old indicator;
    // disposing it now takes its objects off the bus, so the new one can
    // put its own at the same paths.
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    indicator_ = nullptr;
    if (!make_indicator()) return;
    check_later();
}

// The timeout and the bus watch are removed first, so no callback reaches a half-destroyed object;
// then the indicator, bus and menu references are released.
Indicator::~Indicator() {
    if (check_source_ != 0) g_source_remove(check_source_);
    if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    if (indicator_) g_object_unref(indicator_);
    if (bus_) g_object_unref(bus_);
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

// The icon is kept in tray_ so that a remade indicator starts with it; the second argument is the
// icon's description.
void Indicator::set_icon(app::TrayIcon icon) {
    tray_.icon = icon;
    if (indicator_) app_indicator_set_icon_full(indicator_, icon_name(icon), icon == app::TrayIcon::On ? "on" : "off");
}

// False for an unknown id, which lets GtkShell go on to the next tray.
bool Indicator::set_item_text(std::string_view item_id, const std::string& text) {
    auto it = items_.find(item_id);
    if (it == items_.end()) return false;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return true;
}

}  // namespace qm::shell
