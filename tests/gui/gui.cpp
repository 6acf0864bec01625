/*
 * Drives the popup shell in-process by pumping the default GLib main context. pump_until polls a
 * predicate between non-blocking iterations, and every other wait here is built on it. run_js
 * wraps a script body in an async function, hands it to the web view and pumps until the
 * completion callback fills an outcome held on its own stack frame, then parses the JSON text.
 * x_frame takes the popup's X window id and parses the xwininfo output that sh reads through
 * popen. program_shell fills a ShellConfig from the embedded manifest and page files, the run
 * dispatcher and the window hook, then attaches the popup's state and the desktop's state.
 */
#include "gui/gui.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>

#include "app/popup_window.hpp"
#include "run/invoke.hpp"
#include "run/run.hpp"
#include "shell/embedded.hpp"
#include "shell/manifest.hpp"

namespace qmtest::gui {

// The predicate is checked before each iteration. With may_block FALSE, g_main_context_iteration
// returns false when it dispatched nothing, and the 2 ms sleep keeps the loop from spinning. Past
// the deadline the predicate is checked once more, so a condition met by the last iteration still
// counts.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return done();
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

void pump_for(std::chrono::milliseconds span) {
    // A predicate that never holds makes pump_until run the loop until the span runs out.
    pump_until([] { return false; }, span);
}

qm::Json run_js(qm::shell::GtkShell& shell, const std::string& body, std::chrono::milliseconds limit) {
    auto* page = popup_page(shell);
    // The page is null until the popup has been shown, so there is no web view to run in. The null
    // Json marks the failure, and ADD_FAILURE records it without stopping the test.
    if (!page) {
        ADD_FAILURE() << "the popup has no page";
        return nullptr;
    }
    // The callback fills this through its user-data pointer. Because it lives on this frame, the
    // frame must outlive the callback.
    struct Outcome {
        bool done = false;
        std::string json;
        std::string error;
    } outcome;
    // The body's result goes back as JSON text, so values compare as JSON
    // whatever key order WebKit hands them back in.
    std::string wrapped = "const __run = async () => {" + body + "};\nreturn JSON.stringify(await __run());";
    webkit_web_view_call_async_javascript_function(
        page->web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            // A null value means the call failed. The error message is kept, when there is one,
            // for the test's failure report.
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                out->error = error ? error->message : "unknown error";
                if (error) g_error_free(error);
            } else {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    out->json = text;
                    g_free(text);
                } else {
                    out->json = "null";
                }
                g_object_unref(value);
            }
            // done is set last, after json or error, because the pump's predicate reads only done.
            out->done = true;
        },
        &outcome);
    if (!pump_until([&] { return outcome.done; }, limit)) {
        ADD_FAILURE() << "the script did not finish: " << body;
        // The callback still points at `outcome`: keep the loop going until
        // it has run, so it never writes into a dead frame.
        pump_until([&] { return outcome.done; }, 60s);
        return nullptr;
    }
    if (!outcome.error.empty()) {
        ADD_FAILURE() << "the script failed: " << outcome.error << "\n" << body;
        return nullptr;
    }
    // Empty text is read as null rather than passed to the parser.
    return qm::Json::parse(outcome.json.empty() ? "null" : outcome.json);
}

qm::shell::PageView* popup_page(qm::shell::GtkShell& shell) {
    auto* window = shell.find_window("popup");
    return window ? window->page() : nullptr;
}

bool wait_for_page(qm::shell::GtkShell& shell) {
    // Waits in two stages, each with pump_until's default 10 s. First the web view must stop
    // loading, then #root must have at least one child element. The optional chaining counts a
    // missing root as 0 instead of throwing.
    return pump_until([&] {
        auto* page = popup_page(shell);
        return page && !webkit_web_view_is_loading(page->web_view());
    }) && pump_until([&] {
        return run_js(shell, "return document.getElementById('root')?.childElementCount ?? 0;").get<int>() > 0;
    });
}

std::string x_window_id(qm::shell::GtkShell& shell) {
    // This assumes the popup window exists. Before the widget is realised, gtk_widget_get_window
    // returns null and the id comes back empty.
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(shell.find_window("popup")->gtk()));
    return w ? std::to_string(GDK_WINDOW_XID(w)) : std::string();
}

Frame x_frame(qm::shell::GtkShell& shell) {
    auto id = x_window_id(shell);
    // With no id, every field keeps Frame's default of 0.
    if (id.empty()) return {};
    auto text = sh("xwininfo -id " + id);
    Frame f;
    auto number = [&](const char* key) {
        auto at = text.find(key);
        // stoi skips the spaces after the label and reads the integer. The first match of the
        // label is used, and a missing label gives -1.
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + std::string(key).size()));
    };
    f.x = number("Absolute upper-left X:");
    f.y = number("Absolute upper-left Y:");
    f.width = number("Width:");
    f.height = number("Height:");
    return f;
}

qm::Result<std::shared_ptr<qm::shell::GtkShell>> program_shell(
    qmtest::Desktop& desktop, const std::function<void(qm::shell::ShellConfig&)>& adjust) {
    qm::shell::ShellConfig config;
    config.manifest = &qm::shell::manifest();
    config.files = qm::shell::page_files();
    config.invoke = &qm::run::invoke_handler;
    config.on_window_event = &qm::run::on_window_event;
    // adjust runs after the defaults are set, so it can replace any of them before the build.
    if (adjust) adjust(config);
    auto built = qm::shell::GtkShell::build(desktop.rt, std::move(config));
    // A failed build is returned unchanged, with no state managed.
    if (!built) return built;
    // A new PopupState is made for each shell, while desktop.state is shared with the Desktop.
    built.value()->manage(std::make_shared<qm::app::PopupState>());
    built.value()->manage(desktop.state);
    return built;
}

std::string sh(const std::string& command) {
    std::string out;
    // Only standard output is captured. If popen fails, the result is empty.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

}  // namespace qmtest::gui
