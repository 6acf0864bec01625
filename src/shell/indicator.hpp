// The tray icon as an AppIndicator (StatusNotifierItem) with its menu. The
// tray host is another process and reads the icon from a file, so both
// images are written into a folder of the program's own. AppIndicator
// reports no clicks on the icon and shows no tooltip: every click opens the
// menu. Main thread only.
//
// AppIndicator watches for the tray host and asks for the session bus in two
// separate requests. When the host's answer comes back before the bus (a
// loaded machine, or a host that is already there at start), the library
// tries to reach the host without a connection, fails, and never registers
// until the host itself restarts: a tray that silently never appears. The
// bus is opened here before the indicator is made, so the library's own
// request finds it ready and the miss becomes rare; and since rare is not
// never, the host is watched as well: an indicator that has not reached a
// present host some seconds later is made anew (a few times at most).
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "app/tray_host.hpp"
#include "common/error.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;

namespace qm::shell {

class Indicator {
public:
    // Writes the icon files into the first of `icon_folders` that can take
    // them (created when missing). A folder that cannot be written does not
    // cost the tray: the next one is tried, and when none can be, the icon
    // goes without its pictures (the host shows its own) and one line on
    // standard error says why.
    static Result<std::unique_ptr<Indicator>> create(app::TraySpec tray,
                                                     std::span<const std::filesystem::path> icon_folders,
                                                     const std::string& title);
    ~Indicator();
    Indicator(const Indicator&) = delete;
    Indicator& operator=(const Indicator&) = delete;

    const std::string& id() const { return tray_.id; }
    void set_icon(app::TrayIcon icon);
    void set_tooltip(std::string text) { tooltip_ = std::move(text); }
    const std::string& tooltip() const { return tooltip_; }
    // False when the menu has no item with the id.
    bool set_item_text(std::string_view item_id, const std::string& text);

private:
    explicit Indicator(app::TraySpec tray) : tray_(std::move(tray)) {}
    Result<void> make_indicator();
    void check_later();
    void check_registered();

    app::TraySpec tray_;
    std::string tooltip_;
    std::filesystem::path icon_folder_;  // empty: no pictures
    std::string title_;
    AppIndicator* indicator_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    unsigned host_watch_ = 0;
    unsigned check_source_ = 0;
    bool host_present_ = false;
    int remakes_left_ = 0;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace qm::shell
