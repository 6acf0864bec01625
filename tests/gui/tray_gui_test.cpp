// The tray icon as a tray host sees it over D-Bus: a stand-in
// StatusNotifierWatcher takes the item's registration, then reads its icon
// and its menu and clicks menu items.
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/gui.hpp"
#include "gui/tray_host.hpp"
#include "rt/runtime.hpp"
#include "shell/manifest.hpp"

namespace {

using namespace qmtest::gui;
using qm::Json;

// Suite-wide fixture: the host, runtime and shell are made once and shared through static
// pointers, and the host is made and checked first, because the shell's tray item registers with
// the watcher that the host serves.
class TrayGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The host waits by running this process's GTK loop, since the tray item lives in this
        // same process and answers D-Bus calls only while that loop runs.
        host_ = new qmtest::TrayHost([](const std::function<bool()>& done, std::chrono::milliseconds limit) {
            return pump_until(done, limit);
        });
        ASSERT_TRUE(host_->ready());
        runtime_ = new qm::rt::Runtime(1);
        // The process id in the folder name keeps concurrent runs from sharing icon files;
        // TearDownTestSuite removes the folder.
        icons_ = std::filesystem::temp_directory_path() / ("qm-tray-icons-" + std::to_string(getpid()));
        qm::shell::ShellConfig config;
        config.manifest = &qm::shell::manifest();
        config.files = qm::shell::page_files();
        config.icon_folder = icons_;
        auto built = qm::shell::GtkShell::build(*runtime_, std::move(config));
        ASSERT_TRUE(built) << built.error().text;
        shell_ = new std::shared_ptr<qm::shell::GtkShell>(std::move(built).value());
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(icons_); }

    static qm::shell::GtkShell& shell() { return **shell_; }

    static inline qmtest::TrayHost* host_ = nullptr;
    static inline qm::rt::Runtime* runtime_ = nullptr;
    static inline std::shared_ptr<qm::shell::GtkShell>* shell_ = nullptr;
    static inline std::filesystem::path icons_;
    // Static so the captureless on_menu lambda can append to it; it holds menu item ids, not
    // labels.
    static inline std::vector<std::string> clicked_;
};

// Flattens the host's top-level menu into labels, with a separator shown as "-"; the spec below
// gives ["Open QuillMarrow","Turn on","-","Quit"].
Json labels(const Json& menu) {
    Json out = Json::array();
    for (const auto& item : menu) out.push_back(item["type"] == "separator" ? Json("-") : item["label"]);
    return out;
}

TEST_F(TrayGui, TheItemRegistersWithItsIconItsMenuAndFollowsChanges) {
    qm::app::TraySpec spec;
    spec.id = "main";
    spec.icon = qm::app::TrayIcon::Off;
    spec.tooltip = "QuillMarrow — off";
    spec.menu = {{"open", "Open QuillMarrow"}, {"toggle", "Turn on"}, qm::app::TrayMenuItem::separator(), {"quit", "Quit"}};
    spec.menu_on_left_click = false;
    spec.on_menu = [](std::string_view id) { clicked_.emplace_back(id); };
    ASSERT_TRUE(shell().build_tray(std::move(spec)));
    EXPECT_TRUE(shell().has_tray("main"));
    EXPECT_FALSE(shell().has_tray("other"));

    // Pumps the loop for up to 10 seconds until the watcher has taken a registration; the item
    // properties below are read from that item.
    ASSERT_TRUE(host_->wait_for_item(10s));
    EXPECT_EQ(host_->item_property("IconName"), "quillmarrow-tray-off");
    auto folder = host_->item_property("IconThemePath");
    ASSERT_TRUE(folder.is_string());
    EXPECT_EQ(folder.get<std::string>(), icons_.string());
    // The host reads the pictures from files the program wrote.
    EXPECT_TRUE(std::filesystem::exists(icons_ / "quillmarrow-tray-off.png"));
    EXPECT_TRUE(std::filesystem::exists(icons_ / "quillmarrow-tray-on.png"));
    // The item may register before its menu's layout is served: a host
    // reads it again on the menu's update, as this one does by asking again.
    EXPECT_TRUE(pump_until(
        [] { return labels(host_->menu()) == Json::parse(R"(["Open QuillMarrow","Turn on","-","Quit"])"); }))
        << labels(host_->menu());

    ASSERT_TRUE(shell().set_tray_icon("main", qm::app::TrayIcon::On));
    ASSERT_TRUE(shell().set_menu_item_text("toggle", "Turn off"));
    ASSERT_TRUE(shell().set_tray_tooltip("main", "QuillMarrow — on, 1 network"));
    // The host reads the item afresh on each query, so the test pumps until the new state is
    // served instead of checking once.
    ASSERT_TRUE(pump_until([] { return host_->item_property("IconName") == "quillmarrow-tray-on"; }));
    ASSERT_TRUE(pump_until([] { return labels(host_->menu())[1] == "Turn off"; }));
    // An unknown tray id or menu item id is refused rather than ignored.
    EXPECT_FALSE(shell().set_tray_icon("other", qm::app::TrayIcon::On));
    EXPECT_FALSE(shell().set_menu_item_text("nothing", "x"));

    // The host finds the item by its label and sends the dbusmenu "clicked" event with its numeric
    // id; the callback then runs on this loop and records the id "open", hence the pump.
    ASSERT_TRUE(host_->click("Open QuillMarrow"));
    ASSERT_TRUE(pump_until([] { return !clicked_.empty(); }));
    EXPECT_EQ(clicked_, std::vector<std::string>{"open"});
}

}  // namespace
