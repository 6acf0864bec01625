// In-process GUI tests: one real shell per test process (GTK, the popup
// window and its WebKitGTK view with the real embedded page), driven by
// pumping the GLib main loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "shell/gtk_shell.hpp"
#include "support/desktop.hpp"

namespace qmtest::gui {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or the time is up; the result of
// the last check.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
// Runs the main loop for a while.
void pump_for(std::chrono::milliseconds span);

// Evaluates a JavaScript function body in the page (it may `await`) and
// returns its result, passed through JSON. Fails the test on an exception.
qm::Json run_js(qm::shell::GtkShell& shell, const std::string& body, std::chrono::milliseconds limit = 10s);

// The popup's page, once it has been shown.
qm::shell::PageView* popup_page(qm::shell::GtkShell& shell);

// Waits until the page's root has rendered something.
bool wait_for_page(qm::shell::GtkShell& shell);

// The window's outer frame on the X screen: x, y, width, height in
// physical pixels (xwininfo's view, not GTK's).
struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
};
Frame x_frame(qm::shell::GtkShell& shell);
// The popup's X window id, in decimal.
std::string x_window_id(qm::shell::GtkShell& shell);

// The shell as the desktop program builds it (the embedded manifest and page,
// the real dispatcher and window hook) over the desktop's scripted state,
// with the popup's state and the application state managed. `adjust`
// changes the configuration before the build.
qm::Result<std::shared_ptr<qm::shell::GtkShell>> program_shell(
    qmtest::Desktop& desktop, const std::function<void(qm::shell::ShellConfig&)>& adjust = {});

// Runs a shell command and returns its standard output.
std::string sh(const std::string& command);

}  // namespace qmtest::gui
