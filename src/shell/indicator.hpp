// The tray icon as an AppIndicator (StatusNotifierItem) with its menu. The
// tray host is another process and reads the icon from a file, so both
// images are written into a folder of the program's own. AppIndicator
// reports no clicks on the icon and shows no tooltip: every click opens the
// menu. Main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "app/tray_host.hpp"
#include "common/error.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace qm::shell {

class Indicator {
public:
    // Writes the icon files into the first of `icon_folders` that can take
    // them (created when missing). A folder that cannot be written does not
    // cost the tray: the next one is tried, and when none can be, the icon
    // goes without its pictures (the host shows its own) and one line on
    // standard error says why.
    static Result<std::unique_ptr<Indicator>> create(app::TraySpec spec,
                                                     std::span<const std::filesystem::path> icon_folders,
                                                     const std::string& title);
    ~Indicator();
    Indicator(const Indicator&) = delete;
    Indicator& operator=(const Indicator&) = delete;

    const std::string& id() const { return spec_.id; }
    void set_icon(app::TrayIcon icon);
    void set_tooltip(std::string text) { tooltip_ = std::move(text); }
    const std::string& tooltip() const { return tooltip_; }
    // False when the menu has no item with the id.
    bool set_item_text(std::string_view item_id, const std::string& text);

private:
    explicit Indicator(app::TraySpec spec) : spec_(std::move(spec)) {}

    app::TraySpec spec_;
    std::string tooltip_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace qm::shell
