// The popup as a screen reader reads it: the accessibility tree of the real
// window and WebKitGTK view, read over AT-SPI by a separate process on the
// test's private session bus.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include <thread>

#include "app/popup_window.hpp"
#include "app/status.hpp"
#include "app/tray_menu.hpp"
#include "gui/gui.hpp"
#include "run/invoke.hpp"
#include "run/run.hpp"
#include "support/desktop.hpp"

namespace {

using namespace qmtest::gui;
using qm::Json;

// The tree as the reader prints it, or null while the application is not
// (yet) on the accessibility bus. The main loop keeps running meanwhile: it
// answers the reader's calls.
Json read_tree() {
    std::string out;
    bool done = false;
    std::thread reader([&] {
        out = sh(std::string(QM_ATSPI_TREE) + " " + std::to_string(getpid()) + " 2>/dev/null");
        done = true;
    });
    pump_until([&] { return done; }, 30s);
    reader.join();
    if (out.empty()) return nullptr;
    return Json::parse(out, nullptr, false);
}

class AccessGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The GUI tests run without the accessibility bridge; this suite is
        // about what it exposes (read when GTK starts, so before the shell).
        setenv("NO_AT_BRIDGE", "0", 1);
        desktop_ = new qmtest::Desktop();
        auto built = qmtest::gui::program_shell(*desktop_);
        ASSERT_TRUE(built) << built.error().text;
        shell_ = new std::shared_ptr<qm::shell::GtkShell>(std::move(built).value());
        ASSERT_TRUE(qm::app::tray::create(shell(), shell()));
    }

    static qm::shell::GtkShell& shell() { return **shell_; }
    static GtkWidget* popup() { return GTK_WIDGET(shell().find_window("popup")->gtk()); }
    static void show() {
        qm::app::popup::show(shell());
        ASSERT_TRUE(wait_for_page(shell()));
        ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(popup()); }));
    }

    static inline qmtest::Desktop* desktop_ = nullptr;
    static inline std::shared_ptr<qm::shell::GtkShell>* shell_ = nullptr;
};

// What a screen reader can say, each node's name and text, in tree order.
std::vector<std::string> spoken(const Json& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) {
        for (const char* key : {"name", "text"}) {
            if (node.contains(key) && !node[key].get<std::string>().empty()) out.push_back(node[key]);
        }
    }
    return out;
}

// The nodes under the first one with this role (none when it is missing).
Json under_role(const Json& tree, const std::string& role) {
    Json out = Json::array();
    for (size_t i = 0; i < tree.size(); ++i) {
        if (tree[i]["role"] != role) continue;
        int depth = tree[i]["depth"];
        for (size_t j = i + 1; j < tree.size() && tree[j]["depth"].get<int>() > depth; ++j) out.push_back(tree[j]);
        break;
    }
    return out;
}

bool contains(const std::vector<std::string>& texts, const std::string& wanted) {
    return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// Reads the tree until the page shows `wanted` in it (the web process
// builds its part of the tree lazily), or the time is up; the last tree.
Json tree_with(const std::string& wanted) {
    Json tree;
    pump_until([&] {
        tree = read_tree();
        return tree.is_array() && contains(spoken(tree), wanted);
    }, 30s);
    return tree;
}

TEST_F(AccessGui, TheHeadersStatusLineAndTheFootersSummaryAreRead) {
    show();
    // The controls were read before; they stay.
    auto off = tree_with("Use Wired");
    ASSERT_TRUE(off.is_array()) << "the application never appeared on the accessibility bus";
    auto texts = spoken(off);
    for (const char* control :
         {"QuillMarrow", "Minimize", "Turn on", "Use Wired", "Use Wireless", "Connections", "Settings"}) {
        EXPECT_TRUE(contains(texts, control)) << control;
    }
    // The status line is a live region, so a change is announced.
    EXPECT_TRUE(contains(spoken(under_role(off, "status bar")), "Off · Linux is using Wired only")) << off.dump(1);
    EXPECT_TRUE(contains(texts, "2 networks ready")) << off.dump(1);

    run_js(shell(), "await window.__quillmarrow.invoke('set_enabled', { enabled: true }); return null;");
    ASSERT_TRUE(pump_until([] { return desktop_->state->is_on(); }));
    auto status = qm::app::status::to_json(qm::app::status::build(*desktop_->state));
    status["connections"] = 8;
    status["todayBytes"] = 51000000;
    ASSERT_TRUE(shell().emit("popup", "status", status.dump()));
    auto on = tree_with("8 connections · 51.0 MB today");
    EXPECT_TRUE(contains(spoken(on), "8 connections · 51.0 MB today")) << on.dump(1);
    EXPECT_TRUE(contains(spoken(under_role(on, "status bar")), "Combining 2 networks")) << on.dump(1);
}

}  // namespace
