// The desktop on a machine that lacks something it needs: the page module
// is not installed, and the per-user runtime folder cannot be written. The
// program still starts, says once what is missing, and never puts up a
// window without its page.
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/popup_window.hpp"
#include "app/state.hpp"
#include "app/tray_menu.hpp"
#include "gui/gui.hpp"
#include "gui/tray_host.hpp"
#include "rt/runtime.hpp"
#include "shell/manifest.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qmtest::gui;
namespace fs = std::filesystem;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class DegradedGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new qmtest::TempDir();
        // Where the icons go when the runtime folder cannot take them; read
        // by GLib once, so set before anything asks.
        ::setenv("XDG_CACHE_HOME", (dir_->path() / "cache").c_str(), 1);
        host_ = new qmtest::TrayHost([](const std::function<bool()>& done, std::chrono::milliseconds limit) {
            return pump_until(done, limit);
        });
        ASSERT_TRUE(host_->ready());
        runtime_ = new qm::rt::Runtime(1);

        // A "runtime folder" below a plain file can never be created, not
        // even by root.
        std::ofstream(dir_->path() / "plain-file") << "x";
        qm::shell::ShellConfig config;
        config.manifest = &qm::shell::manifest();
        config.files = qm::shell::page_files();
        config.icon_folder = dir_->path() / "plain-file" / "quillmarrow";
        config.page_module_places = {dir_->path() / "nowhere" / "libquillmarrow_page.so"};
        auto built = qm::shell::GtkShell::build(*runtime_, std::move(config));
        ASSERT_TRUE(built) << built.error().text;
        shell_ = new std::shared_ptr<qm::shell::GtkShell>(std::move(built).value());
        shell().manage(std::make_shared<qm::app::PopupState>());
    }

    static qm::shell::GtkShell& shell() { return **shell_; }
    static GtkWindow* popup() { return shell().find_window("popup")->gtk(); }

    static inline qmtest::TempDir* dir_ = nullptr;
    static inline qmtest::TrayHost* host_ = nullptr;
    static inline qm::rt::Runtime* runtime_ = nullptr;
    static inline std::shared_ptr<qm::shell::GtkShell>* shell_ = nullptr;
};

TEST_F(DegradedGui, AnUnwritableRuntimeFolderStillGivesATrayWithItsPictures) {
    testing::internal::CaptureStderr();
    auto created = qm::app::tray::create(shell(), shell());
    auto said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(created) << created.error().text;
    ASSERT_TRUE(host_->wait_for_item(10s));
    auto fallback = dir_->path() / "cache" / "quillmarrow" / "icons";
    EXPECT_EQ(host_->item_property("IconThemePath"), fallback.string());
    EXPECT_TRUE(fs::exists(fallback / "quillmarrow-tray-off.png"));
    EXPECT_EQ(host_->menu()[0]["label"], "Open QuillMarrow");
    // One line that names the folder that failed and the one used instead.
    EXPECT_EQ(count_of(said, "\n"), 1u) << said;
    EXPECT_NE(said.find((dir_->path() / "plain-file" / "quillmarrow").string()), std::string::npos) << said;
    EXPECT_NE(said.find(fallback.string()), std::string::npos) << said;
}

TEST_F(DegradedGui, WithoutThePageModuleThePopupNeverShowsAnEmptyWindow) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        qm::app::popup::show(shell());  // as "Open" does, again and again
        pump_for(300ms);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popup())));
        EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(popup())));
        EXPECT_FALSE(shell().window_visible("popup"));
    }
    auto said = testing::internal::GetCapturedStderr();
    // Said once, with what is missing and where it was looked for.
    EXPECT_EQ(count_of(said, "libquillmarrow_page.so"), 2u) << said;
    EXPECT_EQ(count_of(said, "\n"), 1u) << said;
    EXPECT_NE(said.find((dir_->path() / "nowhere" / "libquillmarrow_page.so").string()), std::string::npos) << said;
    EXPECT_NE(said.find("the popup cannot be shown"), std::string::npos) << said;
}

}  // namespace
