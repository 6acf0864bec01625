// Prints the accessibility tree of one running application as a screen
// reader reads it over AT-SPI: every object, depth first, as a JSON array of
// {depth, role, name, text}. It runs as a process of its own because the
// application answers AT-SPI calls from its main loop: a reader inside the
// same process would wait on itself.
//
//   qm_atspi_tree PID
//
// Exit codes: 0 printed, 1 the application is not on the accessibility bus
// (yet), 2 bad usage.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Bounds, so a tree that keeps changing or loops through a broken
// embedding cannot keep the reader going.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 5000;

std::string take(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void walk(AtspiAccessible* node, int depth, nlohmann::json& out) {
    if (depth > kMaxDepth || out.size() >= kMaxNodes) return;
    GError* error = nullptr;
    nlohmann::json entry{{"depth", depth}};
    entry["role"] = take(atspi_accessible_get_role_name(node, &error));
    g_clear_error(&error);
    entry["name"] = take(atspi_accessible_get_name(node, &error));
    g_clear_error(&error);
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
        entry["text"] = take(atspi_text_get_text(text, 0, -1, &error));
        g_clear_error(&error);
        g_object_unref(text);
    }
    out.push_back(std::move(entry));

    int count = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        walk(child, depth + 1, out);
        g_object_unref(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qm_atspi_tree PID\n");
        return 2;
    }
    long pid = std::strtol(argv[1], nullptr, 10);
    if (atspi_init() < 0) return 1;
    // Nothing here is cached from an earlier look: each run reads afresh.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    int apps = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    nlohmann::json out = nlohmann::json::array();
    bool found = false;
    for (int i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app) continue;
        guint app_pid = atspi_accessible_get_process_id(app, &error);
        g_clear_error(&error);
        if (app_pid == static_cast<guint>(pid)) {
            walk(app, 0, out);
            found = true;
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!found) return 1;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
